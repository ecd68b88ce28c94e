# make_fixtures.py OUT -> OUT/ed25519.pub (32 raw bytes), OUT/mldsa65.pub (1952 raw bytes), OUT/good.json, OUT/bad.json
import sys, os, json, base64, math
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
out = sys.argv[1]; os.makedirs(out, exist_ok=True)
ed = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([1]) * 32)
ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes([2]) * 32)
open(f"{out}/ed25519.pub", "wb").write(ed.public_key().public_bytes_raw())
open(f"{out}/mldsa65.pub", "wb").write(ml.public_key().public_bytes_raw())
def S(s):
    m = {'"': '\\"', '\\': '\\\\', '\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r'}
    return '"' + ''.join(m.get(c) or ('\\u%04x' % ord(c) if ord(c) < 0x20 else c) for c in s) + '"'
def D(x):  # doubles as the canonical payload writes them
    if x == 0: return '-0.0' if math.copysign(1, x) < 0 else '0.0'
    m, _, e = repr(abs(x)).partition('e'); ip, _, fp = m.partition('.')
    ds = (ip + fp).lstrip('0'); k = (len(ip) - 1 if ip != '0' else -(len(ip + fp) - len(ds) - 1) - 1) + int(e or 0)
    ds = ds.rstrip('0') or '0'; sg = '-' if x < 0 else ''
    if 1e-5 <= abs(x) < 1e16:
        return sg + (ds[:k+1].ljust(k+1, '0') + '.' + (ds[k+1:] or '0') if k >= 0 else '0.' + '0' * (-k-1) + ds)
    return sg + ds[0] + ('.' + ds[1:] if len(ds) > 1 else '') + 'e' + ('-' if k < 0 else '+') + str(abs(k))
def V(v):
    if v is None: return 'null'
    if v is True or v is False: return 'true' if v else 'false'
    if isinstance(v, int): return str(v)          # keep ints within the i64/u64 range
    if isinstance(v, float): return D(v)
    if isinstance(v, str): return S(v)
    if isinstance(v, list): return '[' + ','.join(map(V, v)) + ']'
    return '{' + ','.join(S(k) + ':' + V(v[k]) for k in sorted(v, key=lambda k: k.encode())) + '}'
F = {"manifest_schema_version": "1", "primitive": {"other": "demo_prim"}, "build_id": "b-42",
     "target": "x86_64-unknown-linux-gnu", "binary_hash": "sha256:" + "ab" * 32, "binary_version": "1.2.3",
     "generated_at": "2026-01-02T03:04:05Z", "manifest_hash": "cd" * 32}
X = {"b": [1, -2, 1.5, 100.0, None, True], "a": "x/\u00e9\u0001"}
payload = ('{' + ','.join(S(k) + ':' + V(v) for k, v in F.items()) + ',"extras":' + V(X) + '}').encode()
cs = ed.sign(payload); ps = ml.sign(payload + cs)          # ML-DSA-65, pure, empty context
sig = {"classical": base64.b64encode(cs).decode(), "classical_algorithm": "Ed25519",
       "pqc": base64.b64encode(ps).decode(), "pqc_algorithm": "ML-DSA-65", "key_id": "k1"}
doc = {"signature": sig, "zz_unknown": 1, **dict(reversed(list(F.items()))), "extras": X}
open(f"{out}/good.json", "w").write(json.dumps(doc, indent=2))   # reordered keys, \u escapes: still valid
doc["build_id"] = "b-43"; open(f"{out}/bad.json", "w").write(json.dumps(doc))
