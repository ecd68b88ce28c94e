/*
 * kavro_verify.h — the C interface of libkavro_verify_ffi.
 *
 * Conventions that hold for every function below:
 *
 *  - Argument order: the handle first, then inputs (each buffer directly followed by its
 *    length), then outputs.
 *  - Results: every function that can fail returns an int32 result code (KAVRO_VERIFY_*
 *    below); 0 is success. On failure no output parameter is written.
 *  - Byte results come back through a pair (uint8_t **out, size_t *out_len): the library
 *    allocates exactly out_len bytes with malloc, adds no terminator, and the caller releases
 *    the buffer with kavro_verify_free().
 *  - NUL-terminated text results are released with kavro_verify_free_string().
 *  - Inputs are borrowed for the duration of the call; the library copies what it keeps.
 *    Text inputs are NUL-terminated UTF-8.
 *  - Threads: every function runs on the calling thread and may be called from any thread,
 *    concurrently on the same handle, except kavro_verify_destroy(), which must not overlap
 *    any other call on that handle. Functions documented as blocking wait on the handle's
 *    worker threads; they must not be called from inside a log callback.
 *  - Fork: the process may fork at any moment, from any thread, also while other threads are
 *    inside the library or from inside a log callback. The child makes handles of its own and
 *    may call every function with them; a handle of the parent may only be given to
 *    kavro_verify_destroy() there, which then releases nothing of it (its threads and sessions
 *    are the parent's). A child forked inside a log callback ends (_exit or exec) without
 *    returning from that callback: the operation that logged belongs to the parent. One limit
 *    comes from OpenSSL 3.0, which has no fork handling: its random generators and algorithm
 *    tables are guarded by process-wide locks that most of its operations take for a moment,
 *    and its certificate checks read the time through the C library's gmtime_r, which takes
 *    the C library's time-zone lock; a child forked while another thread held one of these
 *    waits on it for good at its own first use of OpenSSL, or of that lock (the library's
 *    threads start and end their use of OpenSSL under a lock the fork waits for, which covers
 *    the longest of those moments, and the library never takes the time-zone lock itself). The library's own fork
 *    handlers (pthread_atfork) are registered when it is loaded; a host's handlers registered
 *    later prepare first, so a host whose prepare handler waits for a lock that its threads
 *    hold around library calls keeps working. A host that loads the library later (dlopen)
 *    must register any such handler after loading it: one registered before would prepare
 *    after the library's, whose locks a thread inside the library may then wait for while it
 *    holds the host's lock, and the fork would never return.
 *  - Nothing is logged before the first kavro_verify_init(); the log filter is read from the
 *    KAVRO_LOG environment variable ("info" by default) at that first call.
 */
#ifndef KAVRO_VERIFY_H
#define KAVRO_VERIFY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KAVRO_VERIFY_BUILDING)
#define KAVRO_VERIFY_API __attribute__((visibility("default")))
#else
#define KAVRO_VERIFY_API
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KAVRO_VERIFY_WARN_UNUSED __attribute__((warn_unused_result))
#else
#define KAVRO_VERIFY_WARN_UNUSED
#endif

/* ------------------------------------------------------------------------------------------
 * Result codes
 * ---------------------------------------------------------------------------------------- */
#define KAVRO_VERIFY_SUCCESS 0
#define KAVRO_VERIFY_INVALID_ARGUMENT (-1)       /* NULL or malformed argument, bad handle, bad length */
#define KAVRO_VERIFY_INITIALIZATION_FAILED (-2)  /* a needed component cannot be created */
#define KAVRO_VERIFY_REQUEST_FAILED (-3)         /* the operation itself failed */
#define KAVRO_VERIFY_SERIALIZATION_ERROR (-4)    /* JSON cannot be parsed or written */
#define KAVRO_VERIFY_NO_KEY (-5)                 /* the key the operation needs does not exist */
#define KAVRO_VERIFY_SIGNING_FAILED (-6)
#define KAVRO_VERIFY_IO_ERROR (-7)
#define KAVRO_VERIFY_CACHE_NOT_FOUND (-8)
#define KAVRO_VERIFY_SIGNATURE_INVALID (-9)
#define KAVRO_VERIFY_VERSION_MISMATCH (-10)
#define KAVRO_VERIFY_DECRYPTION_FAILED (-11)
#define KAVRO_VERIFY_INTERNAL_ERROR (-99)        /* allocation failure, poisoned lock, internal fault */
#define KAVRO_VERIFY_ATTESTATION_IN_PROGRESS (-100)

/* The opaque per-agent handle. */
typedef struct KavroVerifyHandle KavroVerifyHandle;

/* Log levels passed to the callback. */
#define KAVRO_VERIFY_LOG_ERROR 1
#define KAVRO_VERIFY_LOG_WARN 2
#define KAVRO_VERIFY_LOG_INFO 3
#define KAVRO_VERIFY_LOG_DEBUG 4
#define KAVRO_VERIFY_LOG_TRACE 5

/*
 * A host's log sink. `target` is the emitting module path, `message` the event text with its
 * fields appended as ", name=value". Both texts are valid only during the call. The callback
 * may run on several threads at once and must not call back into the library.
 */
typedef void (*KavroVerifyLogCallback)(int32_t level, const char *target, const char *message);

/* ------------------------------------------------------------------------------------------
 * Life cycle, memory and logging
 * ---------------------------------------------------------------------------------------- */

/*
 * Creates a handle: sets up logging (first call in the process only), starts the handle's
 * worker threads (one per CPU), builds the verification engine and loads the agent identity key.
 * Returns NULL when the worker threads or the engine cannot be created (an ERROR line says why).
 * The caller owns the handle and releases it with kavro_verify_destroy(). Safe to call from
 * several threads at once.
 */
KAVRO_VERIFY_API KavroVerifyHandle *kavro_verify_init(void);

/*
 * Stops the handle's worker threads, wipes its key material and frees it. NULL is ignored.
 * Must not overlap any other call on the same handle; the handle is invalid afterwards. In a
 * forked child, a handle of the parent is only marked invalid: nothing of it is released.
 */
KAVRO_VERIFY_API void kavro_verify_destroy(KavroVerifyHandle *handle);

/* The library version, "3.7.0". Static storage: never free it. Logs nothing. */
KAVRO_VERIFY_API const char *kavro_verify_version(void);

/* Releases a byte buffer returned by the library. NULL is ignored. */
KAVRO_VERIFY_API void kavro_verify_free(uint8_t *buf);

/* Releases a NUL-terminated text returned by the library (its first byte is cleared first). */
KAVRO_VERIFY_API void kavro_verify_free_string(char *text);

/*
 * Installs (or, with NULL, removes) the process-wide log callback, shared by all handles.
 * May be called at any time, before the first kavro_verify_init() too. A replaced callback
 * may still be called by an event already in flight, so keep it callable.
 */
KAVRO_VERIFY_API void kavro_verify_set_log_callback(KavroVerifyLogCallback callback);

/* @@SECTION agent-key@@ */

/* ------------------------------------------------------------------------------------------
 * Agent identity key (Ed25519, RFC 8032). Kept TPM-wrapped in
 * <KAVRO_DATA_DIR>/agent_signing.ed25519.tpm where the TPM can wrap it, else as the 32 raw seed
 * bytes in the key file (KAVRO_KEY_PATH, else <KAVRO_DATA_DIR>/agent_signing.key), mode 0600.
 * None of these blocks on the handle's workers; each may be called from any thread. While a
 * full attestation runs, each returns -100 before looking at its arguments and writes nothing.
 * ---------------------------------------------------------------------------------------- */

/* Returns 1 when the handle holds an agent key, 0 when not; -1 for a NULL handle, or -100. */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_has_key(KavroVerifyHandle *handle);

/*
 * Generates and stores a new random agent key. When a key already exists it is kept and 0 is
 * returned (delete it first to replace it). Returns 0, -1 (NULL handle), -99 (generation
 * failed) or -100.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_generate_key(KavroVerifyHandle *handle);

/*
 * Takes the key_len bytes at key_data (borrowed; key_len must be 32) as the agent key's seed,
 * replacing any key the handle holds, and stores it. Returns 0, -1 (NULL argument, length
 * other than 32, or the key was refused), -99 or -100.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_import_key(KavroVerifyHandle *handle,
                                                                          const uint8_t *key_data, size_t key_len);

/*
 * Wipes the agent key from memory and deletes its stored files as far as the file system
 * allows (a file that cannot be removed is logged, not reported). Returns 0, -1 (NULL handle),
 * -99 (internal state unusable, nothing deleted) or -100.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_delete_key(KavroVerifyHandle *handle);

/*
 * Returns the agent key's 32-byte Ed25519 public key in *out (*out_len = 32); release with
 * kavro_verify_free(). Returns 0, -1 (NULL argument), -3 (no key), -99 or -100.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_get_ed25519_public_key(KavroVerifyHandle *handle,
                                                                                      uint8_t **out,
                                                                                      size_t *out_len);

/*
 * Signs data_len bytes at `data` (borrowed; non-NULL even when data_len is 0) with the agent
 * key: *out receives the 64-byte Ed25519 signature of the data itself (no pre-hash),
 * *out_len = 64; release with kavro_verify_free(). Returns 0, -1 (NULL argument), -3 (no key or
 * signing failed), -99 or -100.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_sign_ed25519(KavroVerifyHandle *handle,
                                                                            const uint8_t *data, size_t data_len,
                                                                            uint8_t **out, size_t *out_len);

/*
 * Describes the agent key's state and settings as several lines of UTF-8 text (no secret, no
 * terminator) in *out; release with kavro_verify_free(). Works during a full attestation.
 * Returns 0, -1 (NULL argument) or -99.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_get_diagnostics(KavroVerifyHandle *handle,
                                                                               uint8_t **out, size_t *out_len);

/* ------------------------------------------------------------------------------------------
 * Platform signer (ECDSA P-256 with SHA-256; in the TPM when one could be used at init, else in
 * the key file <KAVRO_DATA_DIR>/kavro_verify_key.p256.key)
 * ---------------------------------------------------------------------------------------- */

/*
 * Signs data_len bytes at `data` (data_len may be 0 with a non-NULL `data`). On success *out
 * holds the 64-byte signature r || s (big-endian, deterministic per RFC 6979 for the software
 * signer), *out_len = 64; release with kavro_verify_free(). Blocks on the handle's workers.
 * Returns 0, -1 (NULL argument), -3 (signer failed), -99, or -100 while a full attestation
 * runs (tested before the arguments).
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_sign(KavroVerifyHandle *handle, const uint8_t *data,
                                                                    size_t data_len, uint8_t **out, size_t *out_len);

/*
 * Returns the signer's 65-byte uncompressed public key (0x04 || X || Y) in *out_key and its
 * algorithm name, the 9 bytes "EcdsaP256" without a terminator, in *out_alg. Release both with
 * kavro_verify_free(). Blocks on the handle's workers. Returns 0, -1, -3, -99 or -100.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_get_public_key(KavroVerifyHandle *handle,
                                                                              uint8_t **out_key, size_t *out_key_len,
                                                                              uint8_t **out_alg, size_t *out_alg_len);

/*
 * Describes where the signer keeps its key as compact JSON (no terminator), e.g.
 * {"kind":"software_file","path":"..."} or {"kind":"hardware","hardware_type":"TpmFirmware","blob_path":null}.
 * Release with kavro_verify_free(). Does not block; works during a full attestation.
 * Returns 0, -1 (NULL argument) or -99.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_signer_storage_descriptor(KavroVerifyHandle *handle,
                                                                                         uint8_t **out,
                                                                                         size_t *out_len);

/* @@SECTION key-registration@@ */

/* ------------------------------------------------------------------------------------------
 * Waiting for the agent key's registration in the verification registry
 * ---------------------------------------------------------------------------------------- */

/*
 * Waits until the verification registry reports the agent key as active: up to five checks of
 * the key's fingerprint (lowercase hex SHA-256 of its Ed25519 public key), one second apart,
 * each through the built-in primary registry and then its US and EU fallbacks (5 s request
 * time-out, shared rate-limit cooldown). Blocks the calling thread until the wait ends, which
 * can be well over 5 s when registries are slow or rate-limit; runs on a runtime of its own,
 * not the handle's. Must not be called from the library's log callback.
 * On 0, *result_out receives a NUL-terminated JSON text (release with
 * kavro_verify_free_string()), one of:
 *   {"status": "active", "fingerprint": "<hex>", "elapsed_ms": N, "attempts": 1..5}
 *   {"status": "pending", "fingerprint": "<hex>", "elapsed_ms": N, "attempts": 5}
 *   {"status": "error", "error": "client_init_failed", "fingerprint": "<hex>", "elapsed_ms": N}
 *   {"status": "error", "error": "runtime_error", "fingerprint": "<hex>", "elapsed_ms": N}
 *   {"status": "error", "error": "no_key_loaded", "elapsed_ms": 0}
 * Returns 0 (any of the above), -1 (NULL handle or result_out; nothing stored), -99, or -100
 * while a full attestation runs (checked first, even with NULL arguments; nothing stored).
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_await_key_registration(KavroVerifyHandle *handle,
                                                                                      char **result_out);

/* @@SECTION named-keys@@ */

/* ------------------------------------------------------------------------------------------
 * Named keys: 32-byte seeds stored once under a text identifier (key_id, NUL-terminated
 * UTF-8) and then used only by that identifier. The seeds are kept encrypted in the data
 * directory ($KAVRO_DATA_DIR, else $XDG_DATA_HOME/kavro-verify or ~/.local/share/kavro-verify)
 * and never leave the library. Identifiers that differ only in the characters / \ : * ? " < > |
 * share one file: storing one replaces the other. The storage is opened by the first named-key
 * call on a handle; the calls of one handle run one at a time. None of them blocks on the
 * handle's workers. While a full attestation runs they return -100 (AttestationInProgress).
 * ---------------------------------------------------------------------------------------- */

/*
 * Stores the 32-byte `seed` under `key_id` (1 to 256 bytes), replacing a key of that
 * identifier. The seed is copied; the caller keeps ownership of both inputs.
 * Returns 0, -1 (NULL argument, seed_len not 32, key_id not UTF-8 or of bad length),
 * -99 (storage cannot be opened or written) or -100 (tested before the arguments).
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_store_named_key(KavroVerifyHandle *handle,
                                                                               const char *key_id,
                                                                               const uint8_t *seed, size_t seed_len);

/*
 * Returns the 32-byte Ed25519 public key of the named key in *out (*out_len = 32); release
 * with kavro_verify_free(). Returns 0, -1, -5 (no such key, or its file cannot be read or
 * decrypted), -99 or -100.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_get_named_key_public(KavroVerifyHandle *handle,
                                                                                    const char *key_id,
                                                                                    uint8_t **out, size_t *out_len);

/*
 * Signs data_len bytes at `data` (0 allowed with a non-NULL pointer) with pure Ed25519 under
 * the named key; *out receives the 64-byte signature (release with kavro_verify_free()).
 * Returns 0, -1, -5, -99 or -100.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_sign_with_named_key(KavroVerifyHandle *handle,
                                                                                   const char *key_id,
                                                                                   const uint8_t *data,
                                                                                   size_t data_len, uint8_t **out,
                                                                                   size_t *out_len);

/* Returns 1 when a key is stored under `key_id`, 0 when not, or -1, -99 or -100. */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_has_named_key(KavroVerifyHandle *handle,
                                                                             const char *key_id);

/* Deletes the named key; deleting a missing key succeeds. Returns 0, -1, -99 or -100. */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_delete_named_key(KavroVerifyHandle *handle,
                                                                                const char *key_id);

/*
 * Lists the stored identifiers as a compact JSON array of strings in *out, e.g. ["a","b"]
 * (identifiers appear with / \ : * ? " < > | replaced by "_"). Release the NUL-terminated text
 * with kavro_verify_free_string(). Returns 0, -1, -99 or -100.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_list_named_keys(KavroVerifyHandle *handle, char **out);

/*
 * Encrypts plaintext_len bytes (0 allowed with a non-NULL pointer) with AES-256-GCM under a
 * key derived from the named key (HKDF-SHA256, salt "TOPAZ-bolts-fig-harvest-d8", info
 * key_id). *out receives nonce(12) || ciphertext || tag(16), plaintext_len + 28 bytes; release
 * with kavro_verify_free(). `aad` may be NULL; a NULL or empty AAD means none. Returns 0,
 * -1 (tested first), -100, -5 (no such key) or -99.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_encrypt_with_named_key(
    KavroVerifyHandle *handle, const char *key_id, const uint8_t *plaintext, size_t plaintext_len,
    const uint8_t *aad, size_t aad_len, uint8_t **out, size_t *out_len);

/*
 * Opens a message sealed by kavro_verify_encrypt_with_named_key() under the same key_id and
 * AAD. *out receives the plaintext (a buffer for kavro_verify_free() even when empty).
 * Returns 0, -1 (NULL argument or fewer than 28 bytes, tested first), -100, -5,
 * -11 (wrong key, wrong AAD or altered message) or -99.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_decrypt_with_named_key(
    KavroVerifyHandle *handle, const char *key_id, const uint8_t *ciphertext, size_t ciphertext_len,
    const uint8_t *aad, size_t aad_len, uint8_t **out, size_t *out_len);

/*
 * Derives key_length (16, 32 or 64) bytes from the named key: HKDF-SHA256 with salt
 * "TOPAZ-bolts-fig-harvest-d8" and info = `info` when non-NULL and non-empty, else key_id (so
 * 32 bytes with no info equal the encryption key). Release *out with kavro_verify_free().
 * Returns 0, -1 (tested first), -100, -5 or -99.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_derive_symmetric_key(
    KavroVerifyHandle *handle, const char *key_id, const uint8_t *info, size_t info_len, size_t key_length,
    uint8_t **out, size_t *out_len);

/*
 * Runs the self-test of the named-key machinery on this machine: eleven tests on a test key
 * (a fresh random seed per run, stored beside the named keys and deleted again; never listed)
 * and a boxed report in the log. Returns the number of failed tests (0 to 11), or -1 for a
 * NULL handle or a storage that cannot be opened. Does not block on the handle's workers and
 * runs also while a full attestation runs; two runs at once over one directory disturb each other.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_run_conformance_tests(KavroVerifyHandle *handle);

/* @@SECTION wallet@@ */

/* ------------------------------------------------------------------------------------------
 * EVM wallet. The wallet key is a secp256k1 key derived (HKDF-SHA256, salt "MELON-pocket-k3",
 * info "secp256k1-evm-signing-key") from a 32-byte wallet seed that is kept encrypted beside
 * the agent identity key and made on first use: from the identity seed when the key is held in
 * software, at random when it is TPM-wrapped. The wallet of a software identity key is the same
 * wherever its seed is stored. Signatures are r(32) || s(32, low-s) || v(1), deterministic
 * (RFC 6979) and over the caller's 32-byte hash as given. The handle functions re-read the
 * seed on every call, do not block on the handle's workers and return -100 while a full
 * attestation runs (tested before the arguments). Release every *out with kavro_verify_free().
 * ---------------------------------------------------------------------------------------- */

/* The wallet's 65-byte uncompressed public key (0x04 || X || Y). Returns 0, -1, -3 (no wallet
 * seed: no identity key, or its storage cannot be used), -99 or -100. */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_derive_secp256k1_pubkey(KavroVerifyHandle *handle,
                                                                                       uint8_t **out,
                                                                                       size_t *out_len);

/*
 * Describes the wallet as compact JSON without a terminator: {"derivation_path":"HKDF-SHA256(
 * ed25519_seed, 'MELON-pocket-k3', 'secp256k1-evm-signing-key')","evm_address":"0x<EIP-55>",
 * "secp256k1_public_key":"04<128 hex digits>"}. Returns 0, -1, -3, -4, -99 or -100.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_get_wallet_info(KavroVerifyHandle *handle,
                                                                               uint8_t **out, size_t *out_len);

/* Signs the 32-byte `hash`; v is the recovery id (0 or 1 in practice, at most 3).
 * Returns 0, -1 (NULL argument or hash_len not 32), -3, -99 or -100. */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_sign_secp256k1(KavroVerifyHandle *handle,
                                                                              const uint8_t *hash, size_t hash_len,
                                                                              uint8_t **out, size_t *out_len);

/*
 * Signs the 32-byte transaction hash the caller computed; v is 27 + recovery id (the legacy
 * form). `chain_id` is only logged: it enters neither the hash nor v, so EIP-155 replay
 * protection is the caller's (through the hash it passes). Returns 0, -1, -3, -99 or -100.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_sign_evm_transaction(KavroVerifyHandle *handle,
                                                                                    const uint8_t *hash,
                                                                                    size_t hash_len, uint64_t chain_id,
                                                                                    uint8_t **out, size_t *out_len);

/* Signs EIP-712 typed data: keccak256(0x19 0x01 || domain_hash || message_hash), both hashes 32
 * bytes; v is the recovery id. Returns 0, -1, -3, -99 or -100. */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_sign_typed_data(
    KavroVerifyHandle *handle, const uint8_t *domain_hash, size_t domain_hash_len, const uint8_t *message_hash,
    size_t message_hash_len, uint8_t **out, size_t *out_len);

/* The 20-byte EVM address of a 65-byte uncompressed public key: the last 20 bytes of
 * keccak256(bytes 1..64). The first byte is not examined and the point is not validated.
 * No handle; never returns -100. Returns 0, -1 (NULL argument or pubkey_len not 65) or -99. */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_get_evm_address(const uint8_t *pubkey,
                                                                               size_t pubkey_len, uint8_t **out,
                                                                               size_t *out_len);

/* The EIP-55 address text "0x" + 40 hex digits followed by a NUL: *out_len is 43 and counts
 * the NUL. Release with kavro_verify_free(). No handle. Returns 0, -1 or -99. */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_get_evm_address_checksummed(const uint8_t *pubkey,
                                                                                           size_t pubkey_len,
                                                                                           uint8_t **out,
                                                                                           size_t *out_len);

/*
 * The 20-byte address that signed the 32-byte `hash`, recovered from the 65-byte `signature`
 * (v as recovery id 0..3 or 27..30). A signature with r or s out of range, a high s, or one
 * that does not verify under the recovered key gives -3. No handle. Returns 0, -1, -3 or -99.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_recover_evm_address(const uint8_t *hash, size_t hash_len,
                                                                                   const uint8_t *signature,
                                                                                   size_t signature_len, uint8_t **out,
                                                                                   size_t *out_len);

/* @@SECTION device-attestation@@ */

/* ------------------------------------------------------------------------------------------
 * Device attestation. The library judges no device evidence itself: Apple App Attest, Google
 * Play Integrity and TPM quote evidence is relayed to the built-in primary verification
 * registry (no fallback registry, no retry), whose verdict comes back as JSON. The handle keeps
 * the last outcome (platform "ios", "android" or "tpm", verified flag, one-line summary,
 * optional detail) in memory for the full attestation; a later outcome replaces it, whatever
 * its platform. Tokens, attestation objects, assertions, client data and quotes are never
 * logged. None of these calls is held back while a full attestation runs.
 * ---------------------------------------------------------------------------------------- */

/*
 * Records a device-attestation failure that happened on the device (the platform's
 * attestation service returned `error_code` instead of a token). `platform` is exactly "ios" or
 * "android"; `message` (may be NULL; replaced by a text naming the code when NULL or not
 * UTF-8) becomes the outcome's detail. The outcome is unverified, so a cached App Attest
 * verdict no longer answers kavro_verify_app_attest(). Does not block. Returns 0, -1 (NULL
 * handle or platform, another platform text) or -99 (the handle's outcome lock is unusable).
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_device_attestation_failed(KavroVerifyHandle *handle,
                                                                                         const char *platform,
                                                                                         int32_t error_code,
                                                                                         const char *message);

/*
 * Fetches a one-time App Attest nonce from the registry. On success *result_json / *result_len
 * receive {"nonce":"…","expires_at":"…"} as the registry sent them (no terminator; release with
 * kavro_verify_free()). Blocks the caller on the handle's workers for the request (at most 8 s
 * after connecting); must not be called from a log callback or a task on those workers.
 * Returns 0, -1 (NULL argument), -3 (the relay failed, e.g. the registry answered 409 because
 * a nonce is already outstanding), -99 (called from the handle's workers, allocation failure).
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_get_app_attest_nonce(KavroVerifyHandle *handle,
                                                                                    uint8_t **result_json,
                                                                                    size_t *result_len);

/*
 * Relays an App Attest attestation, the request_len bytes of JSON at request_json (borrowed):
 * {"attestation":"…","key_id":"…","nonce":"…"}, all three texts required and sent on as given.
 * *result_json receives the verdict {"verified":…,"device_environment":{…}|null,
 * "app_identity":{…}|null,"receipt":{…}|null,"error":"…"|null}. A failed relay is a verdict too:
 * "verified":false with "error" "nonce_expired: …" (get a fresh nonce) or "Verification
 * failed: …". The outcome is kept in the handle; once an attestation was verified, later calls
 * answer {"verified":true,…null…} from it without a relay (the nonce is spent) until another
 * device-attestation outcome replaces it. Blocks like kavro_verify_get_app_attest_nonce().
 * Returns 0, -1 (NULL argument, request not UTF-8), -4 (request not such a JSON object), -99.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_app_attest(KavroVerifyHandle *handle,
                                                                          const uint8_t *request_json,
                                                                          size_t request_len, uint8_t **result_json,
                                                                          size_t *result_len);

/*
 * Relays an App Attest assertion: request JSON {"assertion":"…","key_id":"…","client_data":"…",
 * "nonce":"…"} (all required). *result_json receives {"verified":…,"counter":n|null,
 * "error":"…"|null}; a failed relay gives "verified":false and "error" "Assertion verification
 * failed: …". Keeps nothing in the handle. Blocks and returns as kavro_verify_app_attest().
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_app_attest_assertion(KavroVerifyHandle *handle,
                                                                                    const uint8_t *request_json,
                                                                                    size_t request_len,
                                                                                    uint8_t **result_json,
                                                                                    size_t *result_len);

/*
 * Fetches a one-time Play Integrity nonce; as kavro_verify_get_app_attest_nonce(), with the
 * same result form, blocking and codes.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_get_integrity_nonce(KavroVerifyHandle *handle,
                                                                                   uint8_t **result_json,
                                                                                   size_t *result_len);

/*
 * Relays a Play Integrity token (NUL-terminated UTF-8, 1 to 65535 bytes) with its nonce
 * (NUL-terminated UTF-8, 1 to 255 bytes). *result_json receives the registry's verdict
 * {"verified":…,"device_integrity":{…}|null,"app_integrity":{…}|null,"account_details":{…}|null,
 * "error":"…"|null}; an unverified verdict is still 0. The outcome is kept in the handle, a
 * failed relay too. Blocks the caller for at most 20 s; not from the handle's workers.
 * Returns 0, -1 (bad handle, NULL or implausible pointer, empty or overlong or non-UTF-8 text),
 * -3 (the relay failed: nothing is written), -99.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_verify_integrity_token(KavroVerifyHandle *handle,
                                                                                      const char *token,
                                                                                      const char *nonce,
                                                                                      uint8_t **result_json,
                                                                                      size_t *result_len);

/*
 * Proves the platform signer's TPM to the registry: `nonce` (NUL-terminated, 1 to 255 bytes of
 * canonical standard base64) is decoded and quoted by the TPM with its attestation key; the
 * quote, the key and the EK certificate (when the TPM holds one) go to the registry.
 * *result_json receives {"verified":…,"ek_cert_valid":…,"ek_issuer":"…"|null,"quote_valid":…,
 * "nonce_valid":…,"pcr_assessment":{"pcrs_checked":[…],"pcrs_acceptable":…,"concerns":[…]},
 * "error":"…"|null,"risk_signals":{"is_firmware_tpm":…,"is_virtual_tpm":…,
 * "unknown_manufacturer":…,"debug_mode":…}}; a failed step gives "verified":false with "error"
 * "Failed to generate TPM attestation: …", "Failed to build verification request: …" (e.g. a
 * nonce longer than the 64 bytes a quote takes) or "Registry verification failed: …". The
 * registry's verdict, or its failure, is kept in the handle. Blocks the caller on the handle's
 * workers for the quote and the request; not from those workers. Returns 0, -1 (bad handle,
 * NULL or implausible pointer, bad nonce text or base64), -3 (the platform signer is not a
 * TPM: nothing is written or kept), -99.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_tpm_attestation(KavroVerifyHandle *handle,
                                                                               const char *nonce,
                                                                               uint8_t **result_json,
                                                                               size_t *result_len);

/* @@SECTION attestation@@ */

/* ------------------------------------------------------------------------------------------
 * Full attestation and attestation proof.
 * ---------------------------------------------------------------------------------------- */

/*
 * Runs the full attestation of the agent: the network phase (the agent's registered build from
 * the primary registry, then the US and EU registries; the steward key from its DNS and HTTPS
 * sources; the agent key's registry status), then the local checks (agent files and modules
 * against the registered build, steward-key sources, Python modules, the request's audit
 * entries, key status), completed with the agent key's attestation, the platform, the handle's
 * last device-attestation outcome and last audit-trail verification, and the level 0 to 5.
 *
 * request_json: request_len bytes (borrowed, no terminator) of a FullAttestationRequest JSON
 * object; "challenge" (an array of at least 32 byte values) is required. When the request has no
 * "key_fingerprint", the SHA-256 of the agent key is filled in. When the handle holds no agent
 * key, one is generated and stored (it stays the agent key). The module check reads the files
 * under "agent_root" through symbolic links that stay inside it, never what a path or a link
 * outside it names, and regular files only; an "agent_root" holding a NUL names no directory and
 * nothing under it is examined. On success *result_json / *result_len receive the
 * FullAttestationResult as compact JSON (no terminator; release with kavro_verify_free());
 * nothing is written otherwise.
 *
 * Blocks the calling thread for at most 10 s plus local completion work (the agent key, the
 * TPM device nodes, the virtual-machine probe, the cached device attestation and audit trail);
 * the network and local work run on the handle's workers. A run counts when it produced its
 * result strictly before the 10 s passed, however late its worker hands it over. Otherwise the
 * result is the time-out result ("registry_key_status":"timeout", "errors":["Attestation
 * timeout: network unreachable"]) with 0, returned at once without waiting for the run: the
 * abandoned run logs nothing more, starts no further request, ends at its next wait or check
 * (a run busy hashing the agent's files ends when that is done), its result is dropped, and
 * kavro_verify_destroy() stops it for good. While any full attestation runs, in any thread and on any handle, the
 * agent key, signing, named-key and wallet calls answer -100. Several threads may call this at
 * once. Must not be called from the handle's worker threads or from a log callback fired on
 * them (refused with -99).
 *
 * Returns 0, -1 (NULL handle/request_json/result_json/result_len, request not UTF-8, challenge
 * shorter than 32 bytes), -4 (request not one valid JSON request object, also when empty) or -99
 * (called from the handle's runtime, allocation failure).
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_run_attestation(KavroVerifyHandle *handle,
                                                                               const uint8_t *request_json,
                                                                               size_t request_len,
                                                                               uint8_t **result_json,
                                                                               size_t *result_len);

/*
 * Signs a verifier's challenge (challenge_len >= 32 bytes, any values, borrowed) with the agent
 * identity key (Ed25519 over the raw bytes), generating and storing the key first when the
 * handle holds none. *result_json / *result_len receive the AttestationProof as compact JSON with
 * its members in ascending name order: binary_version, challenge (hex), classical_signature (128
 * hex digits), generated_at, hardware_algorithm "Ed25519", hardware_backed, hardware_public_key
 * (64 hex digits), hardware_type, key_type ("persisted" or "generated"), log_entry_count and
 * merkle_root (the engine's transparency log: 0 and 64 "0" digits, as nothing appends to it),
 * platform_attestation, platform_integrity, pqc_algorithm, pqc_available, pqc_public_key "",
 * pqc_signature "", running_in_vm. No terminator; release with kavro_verify_free(). Runs on the
 * calling thread, talks to no server, and is not held back by a running full attestation.
 * Returns 0, -1 (NULL argument, short challenge), -3 (signing failed) or -99 (no key could be
 * had, allocation failure). A key generated before a failure stays stored.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_export_attestation(KavroVerifyHandle *handle,
                                                                                  const uint8_t *challenge,
                                                                                  size_t challenge_len,
                                                                                  uint8_t **result_json,
                                                                                  size_t *result_len);

/* ------------------------------------------------------------------------------------------
 * Attestation bundle and hardware information. None of these reads a handle or keeps state;
 * all run on the calling thread, never block on the network, and may run on any number of
 * threads at once, also during a full attestation.
 * ---------------------------------------------------------------------------------------- */

/*
 * Turns the attestation_len bytes of a full attestation result (the JSON that
 * kavro_verify_run_attestation() returns; no terminator needed) into a compact bundle JSON with
 * one pass/fail check per dimension the result covers, naming key_id and attester (UTF-8 byte
 * ranges, no terminator; empty ranges are allowed). The inputs are only read during the call.
 * On success *out / *out_len receive the bundle (no terminator), released with
 * kavro_verify_free(). Returns 0, -1 (a NULL pointer, key_id or attester not UTF-8), -4 (the
 * result JSON is malformed: a missing or repeated member, a wrong type, trailing text) or -99
 * (allocation failure). Nothing is written on failure.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_attest_bundle_from_attestation(
    const uint8_t *attestation_json, size_t attestation_len, const uint8_t *key_id, size_t key_id_len,
    const uint8_t *attester, size_t attester_len, uint8_t **out, size_t *out_len);

/*
 * The hardware security assessment of the Linux host the library runs on, as compact JSON
 * (HardwareInfo: platform "linux", is_emulator true inside a virtual machine found from the DMI
 * files and /proc/cpuinfo). `handle` is never read; NULL is accepted. On success *out / *out_len
 * receive the document (no terminator), released with kavro_verify_free(). Returns 0, -1 (out
 * or out_len NULL) or -99 (allocation failure). Reads a few small system files; never blocks
 * otherwise.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_get_hardware_info(KavroVerifyHandle *handle,
                                                                                 uint8_t **out, size_t *out_len);

/*
 * As kavro_verify_get_hardware_info(), refined for an Android device from its build properties:
 * hardware, board, manufacturer, model, security patch level and build fingerprint, each a
 * NUL-terminated UTF-8 text of any length (empty allowed). The result classifies the SoC and
 * TEE, flags emulators, a known SoC vulnerability and an outdated patch level, and says whether
 * and why hardware trust is degraded. `handle` is never read. Returns 0, -1 (a NULL text, out or
 * out_len, or a text that is not UTF-8) or -99. Nothing is written on failure.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_get_hardware_info_android(
    KavroVerifyHandle *handle, const char *hardware, const char *board, const char *manufacturer, const char *model,
    const char *security_patch, const char *fingerprint, uint8_t **out, size_t *out_len);

/* @@SECTION integrity@@ */

/* ------------------------------------------------------------------------------------------
 * Agent file integrity. A file manifest is the JSON object
 *   {"version":"…","generated_at":"…","files":{"<relative path>":"<sha256 hex>",…},
 *    "manifest_hash":"[sha256:]<sha256 hex of the file digests concatenated in path order>"}
 * (all four members required). Paths are relative to agent_root with "/" separators; a path
 * that is absolute, empty, holds a NUL or a ".." component is never opened and is reported
 * "unreadable". Only regular files are read. The result is the compact JSON object
 *   {"integrity_valid":…,"total_files":…,"files_checked":…,"files_passed":…,"files_failed":…,
 *    "files_missing":…,"files_unexpected":…,"failure_reason":"" | "manifest" | "modified" |
 *    "missing" | "unexpected","files_found":…,"partial_check":…,
 *    "per_file_results":{"<path>":"passed" | "failed" | "missing" | "unreadable",…},
 *    "unexpected_files":["<unlisted .py file>",…]}
 * What the check finds is reported in that JSON, never through the result code. Both calls
 * read the agent's files on the calling thread (hashing them on all CPUs) and may run at any
 * time, also during a full attestation; the handle is only tested for NULL.
 * ---------------------------------------------------------------------------------------- */

/*
 * Checks the files under agent_root (NUL-terminated UTF-8) against the manifest_len bytes of
 * manifest JSON at manifest_json (borrowed, no terminator needed). spot_check 0 runs the full
 * check (every entry, then a search for unlisted Python files); any other value checks that
 * many entries drawn at random. On success *out / *out_len receive the result JSON (no
 * terminator), released with kavro_verify_free(). Returns 0, -1 (NULL argument, agent_root not
 * UTF-8), -4 (manifest JSON unreadable) or -99 (allocation failure).
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_check_agent_integrity(
    KavroVerifyHandle *handle, const uint8_t *manifest_json, size_t manifest_len, const char *agent_root,
    uint32_t spot_check, uint8_t **out, size_t *out_len);

/*
 * As kavro_verify_check_agent_integrity(), but `partial` (a one-byte boolean, ABI-compatible
 * with C's bool: any non-zero byte counts as true) runs the partial check: files absent from
 * disk are listed "missing" without failing the check, and "partial_check" is true; `partial`
 * 0 runs the full check. Same ownership rules and result codes.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_check_agent_integrity_available(
    KavroVerifyHandle *handle, const uint8_t *manifest_json, size_t manifest_len, const char *agent_root,
    uint8_t partial, uint8_t **out, size_t *out_len);

/* ------------------------------------------------------------------------------------------
 * Signed manifest cache: "manifest_cache.signed" in $XDG_CACHE_HOME/kavro-verify, else
 * $HOME/.cache/kavro-verify, else <$TMPDIR or /tmp>/kavro-verify-cache (created private to the
 * user; refused when it is a symbolic link or another user's). The file holds the manifests the
 * host handed in, stamped with the save time, "3.7.0" and "x86_64-unknown-linux-gnu", and is
 * signed with the agent identity key (Ed25519). None of these blocks on the handle's workers;
 * each may be called from any thread, also during a full attestation.
 * ---------------------------------------------------------------------------------------- */

/*
 * Saves the cache. binary_manifest_json (required) holds a BinaryManifest, function_manifest_json
 * a FunctionManifest and build_record_json a registry BuildRecord (each pointer/length pair is
 * borrowed; NULL or length 0 leaves that member out, and an unreadable one is left out with a
 * WARN line). The file is written beside its final name and renamed over it. Returns 0, -1
 * (NULL handle or binary manifest, binary manifest not UTF-8), -4 (binary manifest unreadable),
 * -5 (no agent key), -6 (signing failed), -7 (the directory or file could not be written), -99.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_save_manifest_cache(
    KavroVerifyHandle *handle, const uint8_t *binary_manifest_json, size_t binary_manifest_len,
    const uint8_t *function_manifest_json, size_t function_manifest_len, const uint8_t *build_record_json,
    size_t build_record_len);

/*
 * Loads the cache, checks its version and target, then its signature against the handle's agent
 * key, and returns the whole cache as compact JSON in *result_json / *result_len (no terminator;
 * release with kavro_verify_free()). Returns 0, -1 (NULL argument), -5 (no agent key), -8 (no
 * cache file), -7 (unreadable or malformed file), -10 (other version or target), -9 (signature,
 * fingerprint or key check failed), -4, or -99. Nothing is written on failure.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_load_manifest_cache(KavroVerifyHandle *handle,
                                                                                   uint8_t **result_json,
                                                                                   size_t *result_len);

/*
 * True when the cache file's metadata can be read (following links), whatever kind of file it
 * is; false otherwise. Takes no handle, reads no key, neither parses nor verifies the file and
 * logs nothing.
 */
KAVRO_VERIFY_API bool kavro_verify_manifest_cache_exists(void);

/* @@SECTION tree-verify@@ */

/* ------------------------------------------------------------------------------------------
 * Tree verification (an installed file tree against the build the registry holds)
 * ---------------------------------------------------------------------------------------- */

/*
 * Verifies the file tree that `request_json` describes against the build registered at the
 * registry whose base URL is `registry_url` (asked there only: no fallback registry, no cache).
 *
 * `request_json` is one JSON object {"root", "include_roots", "exempt_dirs",
 * "exempt_extensions", "project", "binary_version"}; the three lists may be left out. Every
 * regular file below the walk roots is hashed ("sha256:<hex>") under its path relative to root;
 * symbolic links below the walk roots are never followed. A "root" holding a NUL ("\u0000")
 * names no directory (-99); an include root holding one is skipped. Any number of include roots
 * may be given: the walk holds no open file per root.
 *
 * On success *result_out receives a NUL-terminated TreeVerifyResult JSON text, owned by the
 * caller and released with kavro_verify_free_string(): "valid" (no extra or changed file),
 * "registry_match" (also nothing missing and the total hash equal to the registered one), the
 * per-file findings and, when no build record was obtained, "registry_error" (a registry that
 * cannot be reached or has no such build is not a failure of the call). On failure *result_out
 * is left as it was.
 *
 * Needs no handle and no kavro_verify_init(); log lines reach the log callback only once some
 * kavro_verify_init() has set up logging. Blocks the calling thread for the whole walk and the
 * registry request, on a runtime of its own; several threads may call it at once. Must not be
 * called from a log callback or another thread driving one of the library's runtimes.
 *
 * Returns 0, -1 (a NULL argument, a text that is not UTF-8, an unreadable request) or -99 (the
 * tree could not be walked or hashed, or the registry client could not be built).
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_tree(const char *request_json,
                                                                    const char *registry_url, char **result_out);

/* @@SECTION audit@@ */

/* ------------------------------------------------------------------------------------------
 * Audit trail (the agent's hash-chained, optionally Ed25519-signed event log)
 * ---------------------------------------------------------------------------------------- */

/*
 * Verifies the audit trail in the SQLite database at `db_path` (opened read-only) and, when
 * `jsonl_path` is non-NULL and non-empty, cross-checks it with its JSON Lines mirror. A non-empty
 * `portal_key_id` (hex Ed25519 public key) is the key every signed entry is expected to name.
 * *out receives the result JSON (AuditVerificationResult, no terminator; release with
 * kavro_verify_free()); missing files and broken chains are reported inside it with 0. The
 * handle keeps a copy for the full attestation. Blocks on file and database input only.
 * Returns 0, -1 (NULL handle/db_path/out/out_len, or a text that is not UTF-8), -4 or -99.
 */
KAVRO_VERIFY_API KAVRO_VERIFY_WARN_UNUSED int32_t kavro_verify_audit_trail(KavroVerifyHandle *handle,
                                                                           const char *db_path,
                                                                           const char *jsonl_path,
                                                                           const char *portal_key_id, uint8_t **out,
                                                                           size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* KAVRO_VERIFY_H */
