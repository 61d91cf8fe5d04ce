"""`python3 -m vorel`: see vorel/cli.py."""

import sys

from vorel.cli import main

sys.exit(main())
