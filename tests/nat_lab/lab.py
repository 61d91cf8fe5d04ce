"""A network of namespaces for the direct-path tests: a public network with a relay host, and
home networks, each behind a router of its own whose NAT kind the test chooses.

    public network 10.77.0.0/24 (namespace "<prefix>pub" routes it, one link per attachment,
    and is the relay host, 10.77.0.1)
      +-- router i: public side 10.77.0.(10 + i), home side 10.(100 + i).0.1/24 (a bridge)
      |     +-- hosts of home i: 10.(100 + i).0.(2 + n), default route via their router
      +-- a public host i (kind "public"): 10.77.0.(30 + i), on the public network itself

A datagram from one home to another crosses three routing hops: its router, the public
network's router, the other router. So a datagram sent with a hop limit of 2 leaves its own
NAT and dies before it reaches the other one, as it would on the internet.

Every name carries a prefix unique to the process, and `close()` removes every namespace the
lab made (a namespace's interfaces go with it), also after a failure. Traffic stays between
these namespaces: nothing here has a route to any other address.
"""

import os
import shutil
import subprocess
import tempfile

PUBLIC_NET = "10.77.0"
RELAY_ADDR = f"{PUBLIC_NET}.1"

# The router's rulesets, by NAT kind. `{wan}` is the router's public interface, `{home}` the
# home network's first three octets and `{host}` the home host's address. Only the home
# network's traffic is translated: the router's own (a port mapping daemon's STUN check, say)
# leaves from its public address as it is. Filtering by conntrack lets in only what answers a datagram sent out to
# that exact address and port ("address and port dependent"); the DNAT rule of "full-cone"
# forwards every inbound UDP datagram to the host instead ("endpoint independent").
RULESETS = {
    "full-cone": """
table ip nat {
  chain pre {
    type nat hook prerouting priority dstnat;
    iifname "{wan}" udp dport 1024-65535 dnat to {host}
  }
  chain post {
    type nat hook postrouting priority srcnat;
    ip saddr {home}.0/24 oifname "{wan}" masquerade
  }
}
""",
    "port-restricted": """
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat;
    ip saddr {home}.0/24 oifname "{wan}" masquerade
  }
}
""",
    "symmetric": """
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat;
    ip saddr {home}.0/24 oifname "{wan}" masquerade random
  }
}
""",
}
KINDS = (*RULESETS, "public")

# A home's IPv6 firewall: what answers its hosts' own traffic comes in, nothing else does. No
# address is translated: the hosts have global addresses of their own.
IPV6_FIREWALL = """
table ip6 firewall {
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
}
"""
IPV6_PREFIX = "2001:db8"  # the documentation prefix: a home i gets 2001:db8:i::/64

# The chains a port mapping daemon on a router fills: a forward chain that lets mapped ports
# through, and a DNAT chain that sends them to the host that asked.
PORT_MAPPING_TABLES = """
table inet portmap {
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump mapped
  }
  chain mapped {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump mapped_dnat
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump mapped_snat
  }
  chain mapped_dnat {
  }
  chain mapped_snat {
  }
}
"""

# Drops PCP requests to the router's NAT-PMP port: those whose first byte, the version, is 2.
NO_PCP_TABLE = """
table ip nopcp {
  chain input {
    type filter hook input priority 0;
    udp dport 5351 @th,64,8 2 drop
  }
}
"""

# miniupnpd's settings: NAT-PMP and UPnP IGD on the home side, mappings only for the asking
# host's own address. It checks with STUN (the lab relay's probe port) that nothing else
# translates its public address, or it refuses every mapping.
MINIUPNPD_CONFIG = """ext_ifname=wan
listening_ip=lan
http_port=0
enable_natpmp={natpmp}
enable_upnp=yes
secure_mode=yes
system_uptime=yes
ext_perform_stun=yes
ext_stun_host={stun_host}
ext_stun_port={stun_port}
upnp_table_name=portmap
upnp_nat_table_name=portmap
upnp_forward_chain=mapped
upnp_nat_chain=mapped_dnat
upnp_nat_postrouting_chain=mapped_snat
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
allow 1024-65535 10.0.0.0/8 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
"""


def unavailable(tools=("ip", "nft")):
    """Why the lab cannot run here (with `tools`), or None."""
    if os.geteuid() != 0:
        return "the NAT lab needs root (network namespaces)"
    for tool in tools:
        if shutil.which(tool) is None:
            package = {"ip": "iproute2", "nft": "nftables", "miniupnpd": "miniupnpd-nftables"}[tool]
            return f"the NAT lab needs `{tool}` (package {package})"
    probe = f"vlprobe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"network namespaces cannot be made here: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def run(*command, namespace=None):
    if namespace is not None:
        command = ("ip", "netns", "exec", namespace, *command)
    done = subprocess.run(command, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.strip()}")
    return done.stdout


class Host:
    """A node's place in the lab: its namespace, its address, and its router's namespace and
    public address (for a public host: None and its own address)."""

    def __init__(self, namespace, address, kind, router=None, public_address=None):
        self.namespace, self.address, self.kind = namespace, address, kind
        self.router, self.public_address = router, public_address or address
        self.address6 = None  # a global IPv6 address, when its home has IPv6

    def command(self, *argv):
        """`argv` run inside this host's namespace."""
        return ["ip", "netns", "exec", self.namespace, *argv]


class Lab:
    def __init__(self):
        self.prefix = f"vl{os.getpid() % 100000}"
        self.namespaces = []
        self.pub = self._namespace("pub")
        run("ip", "addr", "add", f"{RELAY_ADDR}/32", "dev", "lo", namespace=self.pub)
        run("sysctl", "-q", "-w", "net.ipv4.ip_forward=1", namespace=self.pub)
        self.homes = 0
        self.daemons = []
        self.files = tempfile.mkdtemp(prefix=f"{self.prefix}-")

    def _namespace(self, name):
        namespace = f"{self.prefix}{name}"
        run("ip", "netns", "add", namespace)
        self.namespaces.append(namespace)
        run("ip", "link", "set", "lo", "up", namespace=namespace)
        return namespace

    def _wire(self, a, a_name, b, b_name):
        """A veth pair: `a_name` in namespace a, `b_name` in namespace b, both up."""
        left, right = f"{self.prefix}a{len(self.namespaces)}", f"{self.prefix}b{len(self.namespaces)}"
        run("ip", "link", "add", left, "type", "veth", "peer", "name", right)
        for end, namespace, name in ((left, a, a_name), (right, b, b_name)):
            run("ip", "link", "set", end, "netns", namespace)
            run("ip", "link", "set", end, "name", name, namespace=namespace)
            run("ip", "link", "set", name, "up", namespace=namespace)

    def _on_public(self, namespace, name, address):
        """A link of its own from `namespace` (interface `name`, `address`) to the public
        network's router."""
        port = f"p{self.homes}"
        self._wire(namespace, name, self.pub, port)
        run("ip", "addr", "add", f"{address}/32", "dev", name, namespace=namespace)
        run("ip", "route", "add", RELAY_ADDR, "dev", name, namespace=namespace)
        run("ip", "route", "add", f"{PUBLIC_NET}.0/24", "via", RELAY_ADDR, "dev", name,
            namespace=namespace)
        run("ip", "route", "add", f"{address}/32", "dev", port, namespace=self.pub)
        return port

    def add_host(self, kind):
        """A host behind a router of NAT kind `kind` (see KINDS), or on the public network."""
        if kind not in KINDS:
            raise ValueError(f"unknown NAT kind {kind!r}")
        if kind == "public":
            self.homes += 1
            host = self._namespace(f"h{self.homes}")
            address = f"{PUBLIC_NET}.{30 + self.homes}"
            self._on_public(host, "eth0", address)
            return Host(host, address, kind)
        return self.add_home(kind, 1)[0]

    def add_isolated_host(self):
        """A host with nothing but its loopback interface."""
        self.homes += 1
        return Host(self._namespace(f"h{self.homes}"), "127.0.0.1", "isolated")

    def add_home(self, kind, hosts, ipv6=False):
        """`hosts` hosts on one home network (a bridge on its router) behind a router of NAT kind
        `kind`; the first one gets the full-cone router's forwarded datagrams. With `ipv6` the
        home also has global IPv6 addresses behind a stateful firewall (IPV6_FIREWALL)."""
        self.homes += 1
        i = self.homes
        router = self._namespace(f"r{i}")
        port = self._on_public(router, "wan", f"{PUBLIC_NET}.{10 + i}")
        if ipv6:
            self._route_ipv6_home(router, port, i)
        home = f"10.{100 + i}.0"
        run("ip", "link", "add", "lan", "type", "bridge", namespace=router)
        run("ip", "addr", "add", f"{home}.1/24", "dev", "lan", namespace=router)
        run("ip", "link", "set", "lan", "up", namespace=router)
        if ipv6:
            run("ip", "-6", "addr", "add", f"{IPV6_PREFIX}:{i}::1/64", "dev", "lan", "nodad",
                namespace=router)
        run("sysctl", "-q", "-w", "net.ipv4.ip_forward=1", namespace=router)
        ruleset = (RULESETS[kind].replace("{wan}", "wan").replace("{host}", f"{home}.2")
                   .replace("{home}", home))
        subprocess.run(["ip", "netns", "exec", router, "nft", "-f", "-"], input=ruleset,
                       text=True, check=True, capture_output=True, timeout=30)
        made = []
        for n in range(hosts):
            host = self._namespace(f"h{i}x{n}")
            self._wire(router, f"l{n}", host, "eth0")
            run("ip", "link", "set", f"l{n}", "master", "lan", namespace=router)
            address = f"{home}.{2 + n}"
            run("ip", "addr", "add", f"{address}/24", "dev", "eth0", namespace=host)
            run("ip", "route", "add", "default", "via", f"{home}.1", namespace=host)
            made.append(Host(host, address, kind, router, f"{PUBLIC_NET}.{10 + i}"))
            if ipv6:
                made[-1].address6 = f"{IPV6_PREFIX}:{i}::{2 + n}"
                run("ip", "-6", "addr", "add", f"{made[-1].address6}/64", "dev", "eth0", "nodad",
                    namespace=host)
                run("ip", "-6", "route", "add", "default", "via", f"{IPV6_PREFIX}:{i}::1",
                    namespace=host)
        return made

    def _route_ipv6_home(self, router, port, i):
        """Home i's IPv6 prefix, routed from the public network's router through router i,
        whose firewall lets in only what answers its hosts."""
        for namespace, device, own in ((self.pub, port, "fe80::1"), (router, "wan", "fe80::2")):
            run("ip", "-6", "addr", "add", f"{own}/64", "dev", device, "nodad", namespace=namespace)
        run("ip", "-6", "route", "add", f"{IPV6_PREFIX}:{i}::/64", "via", "fe80::2", "dev", port,
            namespace=self.pub)
        run("ip", "-6", "route", "add", "default", "via", "fe80::1", "dev", "wan", namespace=router)
        run("sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1", namespace=self.pub)
        run("sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1", namespace=router)
        subprocess.run(["ip", "netns", "exec", router, "nft", "-f", "-"], input=IPV6_FIREWALL,
                       text=True, check=True, capture_output=True, timeout=30)

    def cut(self, host, peer):
        """Drops every datagram between `host`'s home network and `peer`'s public address on
        `host`'s router (the relay's traffic still passes); `mend(host)` takes the rule away."""
        ruleset = f"""
table ip cut {{
  chain forward {{
    type filter hook forward priority filter;
    ip daddr {peer.public_address} drop
    ip saddr {peer.public_address} drop
  }}
}}
"""
        subprocess.run(["ip", "netns", "exec", host.router, "nft", "-f", "-"], input=ruleset,
                       text=True, check=True, capture_output=True, timeout=30)

    def drop_ipv4_between(self, host, peer):
        """Drops every IPv4 datagram between `host` and `peer`'s home address, on `host`."""
        ruleset = f"""
table ip apart {{
  chain input {{
    type filter hook input priority filter;
    ip saddr {peer.address} drop
  }}
  chain output {{
    type filter hook output priority filter;
    ip daddr {peer.address} drop
  }}
}}
"""
        subprocess.run(["ip", "netns", "exec", host.namespace, "nft", "-f", "-"], input=ruleset,
                       text=True, check=True, capture_output=True, timeout=30)

    def mend(self, host):
        run("nft", "delete", "table", "ip", "cut", namespace=host.router)

    def start_port_mapping(self, host, stun_port, natpmp=True, pcp=True):
        """Runs a port mapping daemon on `host`'s router: UPnP IGD, and NAT-PMP with PCP on its
        port unless not `natpmp`; without `pcp` the router drops PCP's requests (version 2),
        as a gateway that knows only NAT-PMP lets them go unanswered."""
        tables = PORT_MAPPING_TABLES + ("" if pcp else NO_PCP_TABLE)
        subprocess.run(["ip", "netns", "exec", host.router, "nft", "-f", "-"],
                       input=tables, text=True, check=True, capture_output=True, timeout=30)
        config = os.path.join(self.files, f"{host.router}-miniupnpd.conf")
        with open(config, "w") as out:
            out.write(MINIUPNPD_CONFIG.format(stun_host=RELAY_ADDR, stun_port=stun_port,
                                              natpmp="yes" if natpmp else "no"))
        self.daemons.append(subprocess.Popen(
            ["ip", "netns", "exec", host.router, "miniupnpd", "-d", "-f", config,
             "-P", os.path.join(self.files, f"{host.router}-miniupnpd.pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def relay_command(self, relay_binary, port):
        return ["ip", "netns", "exec", self.pub, relay_binary, "--listen", f"{RELAY_ADDR}:{port}"]

    def close(self):
        for daemon in self.daemons:
            daemon.kill()
            daemon.wait(timeout=10)
        self.daemons = []
        for namespace in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True, timeout=30)
        self.namespaces = []
        shutil.rmtree(self.files, ignore_errors=True)
