// zutool sig: digests, signatures and their check, the engine's way (SHA-256 and
// ECDSA over secp256k1). Digest and verification use the engine's own code;
// signing uses the tools' signer.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "store/zu_ecdsa.h"
#include "store/zu_sha256.h"
#include <string>

#include "zutool.h"
#include "zutool_read.h"
#include "zutool_sign.h"

// Hashes a file, signs the hash, checks a signature or prints a public key, one action per run.
// zutool_sig picks the action and passes argv on shifted by one, so parse_args finds the action's
// name at index 0 and starts at 1. Digest, sign and verify share one path: parse_args, a check for
// missing arguments, then digest_file. The engine's code works on eight 32-bit words, while
// printing, parsing and signing use 32 big-endian bytes, so values are converted in between. Usage
// and input errors return 2, which keeps 1 free to mean an invalid signature.
static const char sig_usage[] =
    "usage: zutool sig digest FILE\n"
    "       zutool sig sign [--key PRIVATE_KEY.pem] FILE\n"
    "       zutool sig verify [--pubkey X:Y] --r HEX --s HEX FILE\n"
    "       zutool sig pubkey [--key KEY.pem]\n"
    "\n"
    "  digest  prints the SHA-256 of FILE (engine code) as 64 hex digits\n"
    "  sign    signs the SHA-256 of FILE with a secp256k1 private key (PEM; default:\n"
    "          the project's key for bundled and test models) and prints the lines\n"
    "          'r HEX' and 's HEX', 64 hex digits each (deterministic, RFC 6979)\n"
    "  verify  checks r and s against the SHA-256 of FILE with the engine's ECDSA\n"
    "          verification; prints 'valid' (exit 0) or 'invalid' (exit 1)\n"
    "  pubkey  prints the public key of a PEM key file (public or private) as X:Y,\n"
    "          the form --pubkey takes; without --key, the engine's built-in model key\n"
    "\n"
    "  --pubkey X:Y  public key as two 64-digit hex coordinates (default: the engine's\n"
    "                built-in model key)\n"
    "  --r HEX, --s HEX  signature halves, 64 hex digits each (big-endian)\n"
    "Inputs and key files must be regular files of at most 64 MiB.\n"
    "Usage and input errors exit with status 2.\n";

// Parses exactly 64 hex digits (a 256-bit big-endian number) into 32 bytes.
static bool parse_hex256(const char *text, size_t len, uint8_t out[32]) {
    // The length is passed in because the X half of X:Y ends at a colon, not at a terminator.
    // Short numbers are refused, not padded, so leading zeros must be written out.
    if (len != 64) return false;
    for (size_t i = 0; i < 64; i++) {
        char c = text[i];
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            return false;
        }
        // The high half of a byte comes first: for "a7", i = 0 stores 0xA0 and i = 1 ORs in 7,
        // giving 0xA7. The plain assignment on even i replaces whatever the byte held, so out
        // needs no clearing beforehand. After a false return it may be partly written.
        if (i % 2 == 0) {
            out[i / 2] = (uint8_t)(v << 4);
        } else {
            out[i / 2] |= (uint8_t)v;
        }
    }
    return true;
}

static void print_hex256(const uint8_t v[32]) {
    // Two digits per byte keep leading zeros, so the result has the 64 digits parse_hex256 insists
    // on. The line is left open for the caller to continue or end.
    for (int i = 0; i < 32; i++) printf("%02x", v[i]);
}

// SHA-256 of a file with the engine's code, streamed. The file must be a regular
// file of at most ZUTOOL_INPUT_MAX bytes (far below the hash's 4 GiB byte count),
// opened without blocking. Returns 0, or 2 after a message.
static int digest_file(const char *path, uint32_t digest[8]) {
    std::string error;
    FILE *f = zutool_fopen_input(path, ZUTOOL_INPUT_MAX, &error);
    if (!f) return zutool_fail("%s", error.c_str());
    sha256_ctx ctx;
    sha256_init(&ctx);
    // Static keeps 64 KiB off the stack, at the price that two calls must not run at the same
    // time.
    static uint8_t chunk[65536];
    uint64_t total = 0;
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) {
        total += got;
        // A file grown past the cap since it was opened is refused too.
        if (total > ZUTOOL_INPUT_MAX) {
            fclose(f);
            return zutool_fail("'%s' grew beyond %llu MiB while being read", path,
                               (unsigned long long)(ZUTOOL_INPUT_MAX >> 20));
        }
        sha256_update(&ctx, chunk, (uint32_t)got);
    }
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart. It
    // has to be asked before fclose; without it a half-read file would pass as a complete one with
    // the wrong digest.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) return zutool_fail("cannot read '%s'", path);
    set_copy(digest, sha256_finalise(&ctx));
    return 0;
}

// Splits argv (after the action's name) into options taking a value and one
// positional argument. Returns 0, or 2 after a message.
struct sig_args {
    // The strings point into argv and are not owned here. Null means the argument was not given.
    const char *key;
    const char *pubkey;
    const char *r;
    const char *s;
    const char *file;
};

static int parse_args(int argc, char **argv, const char *action, const char *const *allowed,
                      sig_args *a) {
    memset(a, 0, sizeof *a);
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // A lone "-" is taken as a FILE name, not as an option.
        if (arg[0] == '-' && arg[1] != '\0') {
            bool known = false;
            // Each action brings its own null-terminated list, so --r is unknown to sign although
            // this function could store it.
            for (const char *const *o = allowed; *o; o++) known = known || strcmp(arg, *o) == 0;
            if (!known) return zutool_fail("sig %s: unknown option '%s'", action, arg);
            if (i + 1 >= argc) return zutool_fail("sig %s: %s needs a value", action, arg);
            // The next argument becomes the value whatever it looks like, even with a leading
            // dash. A repeated option replaces the earlier value.
            const char *value = argv[++i];
            if (strcmp(arg, "--key") == 0) a->key = value;
            if (strcmp(arg, "--pubkey") == 0) a->pubkey = value;
            if (strcmp(arg, "--r") == 0) a->r = value;
            if (strcmp(arg, "--s") == 0) a->s = value;
        } else if (a->file) {
            return zutool_fail("sig %s: more than one FILE ('%s' and '%s')", action, a->file, arg);
        } else {
            a->file = arg;
        }
    }
    return 0;
}

static int sig_digest(int argc, char **argv) {
    static const char *const allowed[] = {nullptr};
    sig_args a;
    // A nonzero rc has already been reported, so it is passed up without another message.
    if (int rc = parse_args(argc, argv, "digest", allowed, &a)) return rc;
    if (!a.file) return zutool_fail("sig digest: FILE missing (see 'zutool sig --help')");
    uint32_t digest[8];
    if (int rc = digest_file(a.file, digest)) return rc;
    uint8_t bytes[32];
    set_to_be(bytes, digest);
    print_hex256(bytes);
    putchar('\n');
    return 0;
}

static int sig_sign(int argc, char **argv) {
    static const char *const allowed[] = {"--key", nullptr};
    sig_args a;
    if (int rc = parse_args(argc, argv, "sign", allowed, &a)) return rc;
    if (!a.file) return zutool_fail("sig sign: FILE missing (see 'zutool sig --help')");
    const char *key = a.key ? a.key : zutool_default_key_path();
    uint32_t digest[8];
    if (int rc = digest_file(a.file, digest)) return rc;
    uint8_t bytes[32], r[32], s[32];
    // The signer takes the digest as big-endian bytes, whereas sig_verify hands the engine the
    // words as they are.
    set_to_be(bytes, digest);
    if (zutool_sign_digest(key, bytes, r, s) != 0) return 2;
    fputs("r ", stdout);
    print_hex256(r);
    fputs("\ns ", stdout);
    print_hex256(s);
    putchar('\n');
    return 0;
}

static int sig_verify(int argc, char **argv) {
    static const char *const allowed[] = {"--pubkey", "--r", "--s", nullptr};
    sig_args a;
    if (int rc = parse_args(argc, argv, "verify", allowed, &a)) return rc;
    if (!a.file) return zutool_fail("sig verify: FILE missing (see 'zutool sig --help')");
    if (!a.r || !a.s) return zutool_fail("sig verify: both --r and --s are needed");

    uint8_t bytes[32];
    // Works on a copy of the built-in key. --pubkey either replaces both coordinates or ends the
    // action, so halves of two keys are never mixed.
    ecdsa_public_key key = model_public_key;
    if (a.pubkey) {
        const char *colon = strchr(a.pubkey, ':');
        uint8_t x[32], y[32];
        // The split is at the first colon. A second one would fall into the Y half and be refused
        // there, as it is no hex digit.
        if (!colon || !parse_hex256(a.pubkey, (size_t)(colon - a.pubkey), x) ||
            !parse_hex256(colon + 1, strlen(colon + 1), y)) {
            return zutool_fail("sig verify: --pubkey wants X:Y, two 64-digit hex numbers");
        }
        set_from_be(key.x, x);
        set_from_be(key.y, y);
    }
    uint32_t r[8], s[8];
    if (!parse_hex256(a.r, strlen(a.r), bytes)) {
        return zutool_fail("sig verify: --r wants 64 hex digits, got '%s'", a.r);
    }
    // bytes is used for both halves, so r must be converted before s is parsed into it.
    set_from_be(r, bytes);
    if (!parse_hex256(a.s, strlen(a.s), bytes)) {
        return zutool_fail("sig verify: --s wants 64 hex digits, got '%s'", a.s);
    }
    set_from_be(s, bytes);

    uint32_t digest[8];
    // The file is read last, so a mistyped key or signature is reported without hashing anything.
    if (int rc = digest_file(a.file, digest)) return rc;
    int valid = ecdsa_verify(digest, &ecdsa_secp256k1, &key, r, s);
    puts(valid ? "valid" : "invalid");
    return valid ? 0 : 1;
}

static int sig_pubkey(int argc, char **argv) {
    static const char *const allowed[] = {"--key", nullptr};
    sig_args a;
    if (int rc = parse_args(argc, argv, "pubkey", allowed, &a)) return rc;
    // The key comes through --key, so a bare path is refused instead of being silently ignored
    // while the built-in key is printed.
    if (a.file) return zutool_fail("sig pubkey: unexpected argument '%s'", a.file);
    uint8_t x[32], y[32];
    if (a.key) {
        if (zutool_read_public_key(a.key, x, y) != 0) return 2;
    } else {
        set_to_be(x, model_public_key.x);
        set_to_be(y, model_public_key.y);
    }
    print_hex256(x);
    putchar(':');
    print_hex256(y);
    putchar('\n');
    return 0;
}

int zutool_sig(int argc, char **argv) {
    // A missing action is a usage error, so the text goes to stderr with status 2. When help is
    // asked for, the same text is the result and goes to stdout with status 0.
    if (argc < 2) {
        fputs(sig_usage, stderr);
        return 2;
    }
    if (zutool_wants_help(argc, argv)) {
        fputs(sig_usage, stdout);
        return 0;
    }
    const char *action = argv[1];
    if (strcmp(action, "digest") == 0) return sig_digest(argc - 1, argv + 1);
    if (strcmp(action, "sign") == 0) return sig_sign(argc - 1, argv + 1);
    if (strcmp(action, "verify") == 0) return sig_verify(argc - 1, argv + 1);
    if (strcmp(action, "pubkey") == 0) return sig_pubkey(argc - 1, argv + 1);
    return zutool_fail("sig: unknown action '%s' (digest, sign, verify or pubkey)", action);
}
