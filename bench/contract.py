"""Contract identities per second for a contract of 20 methods over 10 types (informational).

Each identity parses the contract JSON, writes its checked canonical bytes and hashes them.
"""

import json
import time

from vorel._vorel import contract


def type_def(i):
    fields = [
        {"name": f"field_{j}", "type_kind": "primitive", "type_primitive": "string", "type_ref": "",
         "self_ref_name": "", "optional": False, "ref_tracked": False, "container": "none",
         "container_key_kind": "primitive", "container_key_primitive": "", "container_key_ref": ""}
        for j in range(5)
    ]
    return {"kind": "message", "package": "bench", "name": f"Type{i}", "fields": fields}


def build_contract():
    hashes = [
        contract.compute_type_hash(contract.canonical_bytes_from_json("TypeDef", json.dumps(type_def(i)))).hex()
        for i in range(10)
    ]
    methods = [
        {"name": f"method_{i:02d}", "pattern": "unary", "request_type": hashes[i % 10],
         "response_type": hashes[(i + 1) % 10], "idempotent": i % 2 == 0, "default_timeout": 30.0,
         "requires": {"kind": "any_of", "roles": ["reader", "writer"]} if i % 3 == 0 else None}
        for i in range(20)
    ]
    return json.dumps({"name": "bench.Service", "version": 1, "methods": methods,
                       "serialization_modes": ["json", "native"], "producer_language": "python"})


def main():
    text = build_contract()
    contract.compute_contract_id_from_json(text)
    best = 0.0
    for _ in range(5):
        count, start = 0, time.perf_counter()
        while time.perf_counter() - start < 0.5:
            contract.compute_contract_id_from_json(text)
            count += 1
        best = max(best, count / (time.perf_counter() - start))
    print(f"contract JSON: {len(text)} bytes, 20 methods, 10 types")
    print(f"bench contract: {best:.0f} ids/s")


if __name__ == "__main__":
    main()
