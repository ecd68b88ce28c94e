#!/usr/bin/env python3
"""Times ML-DSA-65 verification in OpenSSL 3.5 (as shipped inside the `cryptography` package)
on a 1 KiB message, the reference that our own verifier is compared with."""
import sys
import time

try:
    from cryptography.hazmat.primitives.asymmetric import mldsa
except ImportError:
    print("reference unavailable: this cryptography package has no ML-DSA", file=sys.stderr)
    sys.exit(3)

key = mldsa.MLDSA65PrivateKey.generate()
message = b"\x5a" * 1024
signature = key.sign(message)
public = key.public_key()
for _ in range(200):
    public.verify(signature, message)
best = float("inf")
for _ in range(5):
    n = 1000
    start = time.perf_counter()
    for _ in range(n):
        public.verify(signature, message)
    best = min(best, (time.perf_counter() - start) / n)
print(f"{best * 1e9:.0f}")
