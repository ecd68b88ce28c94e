#!/usr/bin/env bash
# Fails when the shared library exports any defined symbol outside the kavro_verify_ prefix.
set -euo pipefail
lib="$1"
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^kavro_verify_' | grep -v '^$' || true)
count=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -c '^kavro_verify_' || true)
if [ -n "$bad" ]; then echo "unexpected exports:"; echo "$bad"; exit 1; fi
if [ "$count" -eq 0 ]; then echo "no kavro_verify_ exports"; exit 1; fi
echo "exports ok: $count kavro_verify_ symbols"
