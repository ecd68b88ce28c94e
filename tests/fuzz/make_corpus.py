#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (tests/fuzz/corpus/<target>/) from the same kinds
of inputs the unit tests use. Run it again after changing a seed; the files are kept in the tree."""
import base64
import json
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
DATA = os.path.join(HERE, "..", "data")

SIG = {"classical": "c", "classical_algorithm": "Ed25519", "pqc": "p", "pqc_algorithm": "ML-DSA-65", "key_id": "k"}
BINARY = {"version": "2", "binaries": {"z": "3", "a": "1", "M": "2"}, "generated_at": "2026-01-01T00:00:00Z"}
FUNCTION = {"version": "1", "target": "x86_64-unknown-linux-gnu", "binary_hash": "bh", "binary_version": "1",
            "generated_at": "g", "functions": {"main": {"name": "main", "offset": 4096, "size": 64, "hash": "ab",
                                                        "first_bytes": "f30f1efa"}},
            "manifest_hash": "mh", "signature": SIG,
            "metadata": {"exec_segment_vaddr": 4096, "text_section_vaddr": 4352, "text_section_offset": 256}}
BUILD_CACHE = {"version": "1.0.0", "files": {"a.py": "11" * 32}, "manifest_hash": "22" * 32}
CACHE = {"binary_manifest": BINARY, "function_manifest": FUNCTION, "build_record": BUILD_CACHE,
         "cached_at": 1767225600, "verify_version": "3.7.0", "target": "x86_64-unknown-linux-gnu",
         "public_key_fingerprint": "33" * 32, "signature": "44" * 64}
FILE_MANIFEST = {"version": "1.0", "generated_at": "2026-01-01T00:00:00Z",
                 "files": {"agent/main.py": "55" * 32, "agent/util.py": "66" * 32},
                 "manifest_hash": "sha256:" + "77" * 32}
CHECK = {"integrity_valid": False, "total_files": 2, "files_checked": 2, "files_passed": 1, "files_failed": 1,
         "files_missing": 0, "files_unexpected": 1, "failure_reason": "modified", "files_found": 2,
         "partial_check": False, "per_file_results": {"a.py": "passed", "b.py": "failed"},
         "unexpected_files": ["c.py"]}
SUMMARY = dict(CHECK)
SUMMARY["valid"] = SUMMARY.pop("integrity_valid")
BUILD_RECORD = {"build_id": "b-1", "version": "1.2.3", "build_hash": "88" * 32, "file_manifest_hash": "99" * 32,
                "file_manifest_count": 2, "file_manifest_json": {"version": "1", "files": {"a.py": "1"}},
                "includes_modules": ["m"], "source_repo": None, "source_commit": "abc",
                "registered_at": 1767225600, "status": "active"}
ENTRY = {"event_id": "a", "event_timestamp": "t", "event_type": "x", "originator_id": "o", "event_payload": "{}",
         "sequence_number": 7, "previous_hash": "p", "entry_hash": "h", "signature": "s", "signing_key_id": "k",
         "actor": "me"}
OLD_ENTRY = {"entry_id": "a", "timestamp": "t", "event_type": "x", "entity_id": "o", "payload": "{}",
             "sequence_number": 1, "previous_hash": "p", "hash": "h"}
SUMMARY_CHAIN = {"sequence_range": [1, 7], "current_sequence": 7, "current_hash": "h", "oldest_entry": "t0",
                 "newest_entry": "t7"}
AUDIT_RESULT = {"valid": True, "total_entries": 7, "entries_verified": 7, "hash_chain_valid": True,
                "signatures_valid": True, "genesis_valid": True, "portal_key_used": None,
                "first_tampered_sequence": None, "errors": [], "verification_time_ms": 3,
                "chain_summary": SUMMARY_CHAIN}


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode()


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def selected(target, choice, name, data):
    write(target, name, bytes([choice]) + data)


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    write("fuzz_json_value", "object", compact({"a": [1, -2, 3.5, 1e300, True, None, "\u00e9\\\"\n"], "b": {}}))
    write("fuzz_json_value", "pretty", json.dumps(CACHE, indent=2).encode())
    write("fuzz_json_value", "numbers", b"[0,-0.0,18446744073709551615,-9223372036854775808,5e-324,1.7976931348623157e308]")
    write("fuzz_json_value", "escapes", b'"\\u0000\\ud83d\\ude00\\t\\/"')

    selected("fuzz_file_records", 0, "manifest", compact(FILE_MANIFEST))
    selected("fuzz_file_records", 1, "result", compact(CHECK))
    selected("fuzz_file_records", 2, "summary", compact(SUMMARY))
    selected("fuzz_file_records", 3, "structured", compact({"version": "1", "files": {"a.py": "1"}}))
    selected("fuzz_file_records", 3, "flat", compact({"b.py": "2", "a.py": "1"}))

    selected("fuzz_manifest_cache_records", 0, "binary", compact(BINARY))
    selected("fuzz_manifest_cache_records", 0, "binary_array", compact(["2", {"a": "1"}, "g"]))
    selected("fuzz_manifest_cache_records", 1, "function", compact(FUNCTION))
    selected("fuzz_manifest_cache_records", 2, "build_cache", compact(BUILD_CACHE))
    selected("fuzz_manifest_cache_records", 3, "signature", compact(SIG))
    selected("fuzz_manifest_cache_records", 4, "cache", compact(CACHE))

    write("fuzz_build_record", "structured", compact(BUILD_RECORD))
    flat = dict(BUILD_RECORD, file_manifest_json={"b.py": "2", "a.py": "1"})
    write("fuzz_build_record", "flat", compact(flat))

    for name in ("python_good.json", "python_bad.json"):
        with open(os.path.join(DATA, "build-manifest", name), "rb") as f:
            write("fuzz_build_manifest", name, f.read())

    selected("fuzz_audit_records", 0, "entry", compact(ENTRY))
    selected("fuzz_audit_records", 0, "old_names", compact(OLD_ENTRY))
    selected("fuzz_audit_records", 1, "result", compact(AUDIT_RESULT))
    selected("fuzz_audit_records", 2, "chain", compact(SUMMARY_CHAIN))

    result = (b'{"valid":false,"level":0,"level_pending":false,"self_verification":null,"key_attestation":null,'
              b'"registry_key_status":"","device_attestation":null,"file_integrity":null,"python_integrity":null,'
              b'"module_integrity":null,"sources":{"dns_us_reachable":false,"dns_us_valid":false,"dns_us_error":null,'
              b'"dns_eu_reachable":false,"dns_eu_valid":false,"dns_eu_error":null,"https_reachable":false,'
              b'"https_valid":false,"https_error":null,"validation_status":"AllSourcesAgree"},"audit_trail":null,'
              b'"checks_passed":0,"checks_total":0,"diagnostics":"","errors":[],"timestamp":1700000000}')
    selected("fuzz_attestation_records", 1, "result", result)
    selected("fuzz_attestation_records", 7, "sources", compact(json.loads(result)["sources"]))
    selected("fuzz_attestation_records", 4, "modules", compact({
        "valid": False, "modules_checked": 3, "modules_passed": 1, "modules_failed": 2, "total_hash_valid": True,
        "expected_total_hash": None, "actual_total_hash": "t", "verification_mode": "individual_modules",
        "failed_modules": {"a/b.py": "hash mismatch"}, "unexpected_modules": ["u.py"], "missing_modules": ["m.py"],
        "error": "2 modules failed hash verification"}))
    selected("fuzz_attestation_records", 5, "disk_agent", compact({
        "d.py": {"disk_hash": "d2", "agent_hash": "a2", "registry_hash": "r2", "registry_match": "neither"}}))
    selected("fuzz_attestation_records", 6, "registry", compact({
        "e.py": {"disk_hash": None, "agent_hash": "a3", "registry_hash": "r3", "source": "agent"}}))
    selected("fuzz_attestation_records", 2, "null_hashes", b"null")
    selected("fuzz_attestation_records", 0, "request", b"{}")
    selected("fuzz_attestation_records", 3, "self", b"{}")

    txt = ("v=kavro2 key=ed25519:" + base64.b64encode(bytes(range(32))).decode() + " pqc_fp=sha256:" + "ab" * 32 +
           " rev=3 ts=1767225600")

    def dns_response(strings, ttl=300):
        header = struct.pack(">HHHHHH", 0x1234, 0x8180, 1, 1, 0, 0)
        qname = b"".join(bytes([len(p)]) + p for p in b"_kavro.us.registry.example".split(b".")) + b"\0"
        question = qname + struct.pack(">HH", 16, 1)
        rdata = b"".join(bytes([len(x)]) + x for x in strings)
        answer = b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, ttl, len(rdata)) + rdata
        return header + question + answer
    selected("fuzz_dns", 0, "wire_txt", dns_response([txt[:200].encode(), txt[200:].encode()]))
    selected("fuzz_dns", 0, "wire_nxdomain", struct.pack(">HHHHHH", 1, 0x8183, 0, 0, 0, 0))
    selected("fuzz_dns", 1, "json_quoted", b'{"Status":0,"Answer":[{"name":"x","type":16,"TTL":300,"data":"\\"' +
             txt.encode() + b'\\""}]}')
    selected("fuzz_dns", 1, "json_unquoted", b'{"Answer":[{"data":"v=kavro2 a=b"}]}')
    selected("fuzz_dns", 2, "txt", txt.encode())
    selected("fuzz_dns", 3, "hex", b"ab" * 32)
    selected("fuzz_dns", 3, "decimal", b"18446744073709551615")

    selected("fuzz_registry_records", 0, "key_found", compact({
        "found": True, "key_id": "k1", "org_id": "o1", "status": "active", "status_code": 200,
        "ed25519_fingerprint": "ab" * 32, "ml_dsa_65_fingerprint": "cd" * 32, "ed25519_public_key": "ef" * 32}))
    selected("fuzz_registry_records", 1, "build_record", compact(BUILD_RECORD))

    lines = []
    for i in range(1, 4):
        e = dict(ENTRY, sequence_number=i, event_id="e%d" % i)
        lines.append(compact(e))
    write("fuzz_audit_jsonl", "three", b"\n".join(lines) + b"\n")
    write("fuzz_audit_jsonl", "blank_and_crlf", lines[1] + b"\r\n\n" + lines[0] + b"\n")

    for i, raw in enumerate([b"", b"f", b"fo", b"foo", bytes(range(32)), bytes(range(256))]):
        write("fuzz_base64", "b%d" % i, base64.b64encode(raw))
    write("fuzz_base64", "bad_pad", b"Zg=a")
    write("fuzz_hex", "seed", bytes(range(32)).hex().encode())
    write("fuzz_hex", "upper", b"ABCDEF0123")

    seed = bytes(range(32))
    write("fuzz_legacy_key", "raw", seed)
    write("fuzz_legacy_key", "base64", base64.b64encode(seed) + b"\n")
    write("fuzz_legacy_key", "hex", seed.hex().encode() + b"\r\n")
    write("fuzz_legacy_key", "hex64", (seed + seed).hex().upper().encode())

    def wrapped(priv, pub, material, nonce, sealed):
        out = b"TPM2" + struct.pack("<I", 2)
        for part in (priv, pub, material):
            out += struct.pack("<I", len(part)) + part
        return out + nonce + sealed
    write("fuzz_tpm_wrapped_key_file", "v2", wrapped(b"\x01" * 40, b"\x02" * 90, b"\x03" * 64, b"\x04" * 12,
                                                    b"\x05" * 48))
    write("fuzz_tpm_wrapped_key_file", "empty_parts", wrapped(b"", b"", b"", b"\x00" * 12, b"\x00" * 16))


if __name__ == "__main__":
    main()
