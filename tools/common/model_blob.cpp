/*
 * Carries a speech model between three forms: JSON text, the model_source structure and a
 * big-endian binary blob. Writing takes two steps: model_blob_signed_part builds the bytes to be
 * signed, and model_blob_finish appends the caller's signature and the trailer to the same vector.
 * model_blob_inspect walks such a blob with bounds checks and collects its sizes, while
 * model_blob_verify checks the signature over the part in front of it. Parsing, building and
 * inspecting report failure by returning false with a message that says where the trouble is.
 */
#include "model_blob.h"

#include <cJSON.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "store/zu_ecdsa.h"
#include "store/zu_sha256.h"
#include "zutool_read.h"

// ---------------------------------------------------------------------------
// JSON model source

namespace {

// Type checks shared by the parse functions below. A failing check writes the complete message and
// the caller only passes the failure on. A later fail() replaces an earlier message, which
// parse_state uses to give a more precise one.
struct json_reader {
    std::string *error;

    bool fail(const std::string &path, const std::string &what) {
        *error = path + ": " + what;
        return false;
    }

    // Every key of obj must be one of the allowed names (catches misspellings).
    bool only_keys(const cJSON *obj, const std::string &path, const char *const *allowed) {
        // obj must already be known to be an object, since elements of a JSON array have no key
        // string to compare. A key given twice passes, and member() then finds the first one.
        for (const cJSON *c = obj->child; c; c = c->next) {
            bool known = false;
            for (const char *const *a = allowed; *a; a++)
                known = known || strcmp(c->string, *a) == 0;
            if (!known) return fail(path, std::string("unknown key \"") + c->string + "\"");
        }
        return true;
    }

    const cJSON *member(const cJSON *obj, const char *key, const std::string &path, bool required) {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
        // An absent optional key gives nullptr without touching the error, so its path is never
        // used.
        if (!item && required) fail(path, std::string("missing \"") + key + "\"");
        return item;
    }

    bool integer(const cJSON *item, const std::string &path, double lo, double hi, int64_t *out) {
        // The range is tested before the cast because converting a double outside the range of
        // int64_t is undefined. Bounds up to UINT32_MAX are exact in a double.
        if (!cJSON_IsNumber(item) || item->valuedouble != floor(item->valuedouble) ||
            item->valuedouble < lo || item->valuedouble > hi) {
            char range[96];
            snprintf(range, sizeof range, "expected an integer from %.0f to %.0f", lo, hi);
            return fail(path, range);
        }
        *out = (int64_t)item->valuedouble;
        return true;
    }

    // A 16.16 value written as a decimal number in its real unit (nats or
    // score units), rounded to the nearest 1/65536. With allow_log_zero the
    // text "-inf" stands for log 0 (INT32_MIN).
    bool fix16(const cJSON *item, const std::string &path, bool allow_log_zero, int32_t *out) {
        if (allow_log_zero && cJSON_IsString(item) && strcmp(item->valuestring, "-inf") == 0) {
            *out = MODEL_LOG_ZERO;
            return true;
        }
        if (cJSON_IsNumber(item)) {
            // For example 0.5 becomes 32768 and -1.25 becomes -81920. The lower bound is
            // exclusive: -32768 would give INT32_MIN, the mark for log 0, so a number can never be
            // mistaken for it. 32768 gives 2147483648 and is refused as too large.
            double raw = nearbyint(item->valuedouble * 65536.0);
            if (raw > (double)INT32_MIN && raw <= (double)INT32_MAX) {
                *out = (int32_t)raw;
                return true;
            }
        }
        return fail(path, allow_log_zero
                              ? "expected a number above -32768 and below 32768, or \"-inf\""
                              : "expected a number above -32768 and below 32768");
    }

    const cJSON *array(const cJSON *item, const std::string &path, int min_size, int max_size) {
        if (!cJSON_IsArray(item)) {
            fail(path, "expected an array");
            return nullptr;
        }
        int n = cJSON_GetArraySize(item);
        if (n < min_size || n > max_size) {
            fail(path, "expected an array of " + std::to_string(min_size) + " to " +
                           std::to_string(max_size) + " elements, found " + std::to_string(n));
            return nullptr;
        }
        return item;
    }

    // An array of exactly `count` signed 16-bit integers, appended to out.
    bool i16_row(const cJSON *item, const std::string &path, int count, std::vector<int16_t> *out) {
        // Values are appended as they are checked, so a bad element leaves the earlier ones in
        // out. The callers give up the whole parse in that case.
        if (!array(item, path, count, count)) return false;
        int i = 0;
        for (const cJSON *v = item->child; v; v = v->next, i++) {
            int64_t x = 0;
            if (!integer(v, path + "[" + std::to_string(i) + "]", -32768, 32767, &x)) return false;
            out->push_back((int16_t)x);
        }
        return true;
    }
};

std::string idx(const std::string &path, int i) {
    return path + "[" + std::to_string(i) + "]";
}

// Flattens the matrix: start and len get one entry per row, and the weights of all rows follow
// each other in one vector. The number of rows is limited to what the blob's 16-bit row count can
// hold, and later becomes the dimension of the decoder tables.
bool parse_matrix(json_reader &j, const cJSON *item, model_source *out) {
    static const char *const keys[] = {"start", "weights", nullptr};
    const std::string path = "matrix";
    if (!j.array(item, path, 1, 65535)) return false;
    int i = 0;
    for (const cJSON *row = item->child; row; row = row->next, i++) {
        std::string rp = idx(path, i);
        if (!cJSON_IsObject(row))
            return j.fail(rp, "expected an object with \"start\" and \"weights\"");
        if (!j.only_keys(row, rp, keys)) return false;
        const cJSON *start = j.member(row, "start", rp, true);
        const cJSON *weights = j.member(row, "weights", rp, true);
        int64_t s = 0;
        // member() has already reported a missing key, and integer() a bad start, so the plain
        // false keeps their messages.
        if (!start || !weights || !j.integer(start, rp + ".start", 0, MODEL_FEATURE_COUNT - 1, &s))
            return false;
        // A row reads feature values start .. start + len - 1 of the 243-value vector.
        int max_len = (int)(MODEL_FEATURE_COUNT - s);
        // With start 240 only features 240, 241 and 242 remain, so at most 3 weights are accepted.
        // The check is done here and not through array() so that the message can explain the
        // limit.
        if (!cJSON_IsArray(weights) || cJSON_GetArraySize(weights) < 1 ||
            cJSON_GetArraySize(weights) > max_len) {
            return j.fail(rp + ".weights", "expected 1 to " + std::to_string(max_len) +
                                               " Q15 weights (start + count may not exceed " +
                                               std::to_string(MODEL_FEATURE_COUNT) + ")");
        }
        int n = cJSON_GetArraySize(weights);
        if (!j.i16_row(weights, rp + ".weights", n, &out->weights)) return false;
        out->start.push_back((uint16_t)s);
        out->len.push_back((uint16_t)n);
    }
    return true;
}

// Fills a row-major table of n + 2 rows by n columns, the same for both formats. dec->format must
// be set before the call because it decides how the rows are read.
bool parse_transitions(json_reader &j, const cJSON *item, const std::string &path, int n,
                       model_decoder *dec) {
    if (!j.array(item, path, n + 2, n + 2)) return false;
    // Starting from log 0 everywhere is what gives unlisted sparse columns their value. With n = 3
    // there are 15 cells and row 2 begins at index 6. The table is not resized afterwards, so the
    // row pointers taken below stay valid.
    dec->transitions.assign((size_t)(n + 2) * n, MODEL_LOG_ZERO);
    int k = 0;
    for (const cJSON *row = item->child; row; row = row->next, k++) {
        std::string rp = idx(path, k);
        int32_t *dst = &dec->transitions[(size_t)k * n];
        if (dec->format == MODEL_TRANSITIONS_DENSE) {
            if (!j.array(row, rp, n, n)) return false;
            int c = 0;
            for (const cJSON *v = row->child; v; v = v->next, c++) {
                if (!j.fix16(v, idx(rp, c), true, &dst[c])) return false;
            }
        } else {
            // Sparse rows list [column, value] pairs; columns not listed are log 0.
            if (!j.array(row, rp, 0, 65535)) return false;
            int e = 0;
            // The table itself cannot show whether a column was given, because a listed value may
            // be "-inf" and so equal an untouched cell.
            std::vector<bool> seen((size_t)n, false);
            for (const cJSON *pair = row->child; pair; pair = pair->next, e++) {
                std::string ep = idx(rp, e);
                if (!j.array(pair, ep, 2, 2)) return false;
                int64_t col = 0;
                int32_t value = 0;
                // The array check above proves that the pair has exactly two elements, so child
                // and child->next exist. The column must be checked before it indexes seen and
                // dst.
                if (!j.integer(pair->child, idx(ep, 0), 0, n - 1, &col)) return false;
                if (!j.fix16(pair->child->next, idx(ep, 1), true, &value)) return false;
                if (seen[(size_t)col])
                    return j.fail(ep, "column " + std::to_string(col) + " given twice");
                seen[(size_t)col] = true;
                dst[col] = value;
            }
        }
    }
    return true;
}

// Reads one state with m mixtures: m constants, then m rows of dim means and m rows of dim
// precisions. The rows are joined, so the values of mixture c start at c * dim in either table.
bool parse_state(json_reader &j, const cJSON *item, const std::string &path, int dim,
                 model_state *st) {
    static const char *const keys[] = {"constants", "means", "precisions", nullptr};
    if (!cJSON_IsObject(item)) return j.fail(path, "expected an object");
    if (!j.only_keys(item, path, keys)) return false;
    const cJSON *constants = j.member(item, "constants", path, true);
    const cJSON *means = j.member(item, "means", path, true);
    const cJSON *precisions = j.member(item, "precisions", path, true);
    if (!constants || !means || !precisions) return false;
    if (!j.array(constants, path + ".constants", 1, 65535)) return false;
    int m = cJSON_GetArraySize(constants);
    int c = 0;
    for (const cJSON *v = constants->child; v; v = v->next, c++) {
        int32_t x = 0;
        if (!j.fix16(v, idx(path + ".constants", c), true, &x)) return false;
        st->constants.push_back(x);
    }
    const char *names[2] = {"means", "precisions"};
    const cJSON *tables[2] = {means, precisions};
    std::vector<int16_t> *dst[2] = {&st->means, &st->precisions};
    for (int t = 0; t < 2; t++) {
        std::string tp = path + "." + names[t];
        if (!j.array(tables[t], tp, m, m)) {
            // Replaces the general message of array() with one that ties the row count to the
            // constants.
            return j.fail(tp, "expected " + std::to_string(m) + " rows, one per mixture constant");
        }
        int r = 0;
        for (const cJSON *row = tables[t]->child; row; row = row->next, r++) {
            if (!j.i16_row(row, idx(tp, r), dim, dst[t])) {
                // Only a wrong length gets this message. When a single element is bad, the text
                // from i16_row already names its index and is kept.
                if (cJSON_IsArray(row) && cJSON_GetArraySize(row) != dim) {
                    return j.fail(idx(tp, r), "expected " + std::to_string(dim) +
                                                  " values, one per matrix row");
                }
                return false;
            }
        }
    }
    return true;
}

bool parse_decoder(json_reader &j, const cJSON *item, const std::string &path, int dim,
                   model_decoder *dec) {
    // The order of the keys in the JSON does not matter, but the order of the steps below does:
    // the format and the state count must be known before the transitions can be read.
    static const char *const keys[] = {"format", "transitions", "states", nullptr};
    if (!cJSON_IsObject(item)) return j.fail(path, "expected an object");
    if (!j.only_keys(item, path, keys)) return false;
    const cJSON *format = j.member(item, "format", path, true);
    const cJSON *transitions = j.member(item, "transitions", path, true);
    const cJSON *states = j.member(item, "states", path, true);
    if (!format || !transitions || !states) return false;
    if (cJSON_IsString(format) && strcmp(format->valuestring, "dense") == 0) {
        dec->format = MODEL_TRANSITIONS_DENSE;
    } else if (cJSON_IsString(format) && strcmp(format->valuestring, "sparse") == 0) {
        dec->format = MODEL_TRANSITIONS_SPARSE;
    } else {
        return j.fail(path + ".format", "expected \"dense\" or \"sparse\"");
    }
    // The sparse row pointers are 16-bit, so a sparse decoder has at most
    // 65535 entries; the state count itself is a 16-bit field.
    if (!j.array(states, path + ".states", 1, 65535)) return false;
    int n = cJSON_GetArraySize(states);
    if (!parse_transitions(j, transitions, path + ".transitions", n, dec)) return false;
    int s = 0;
    for (const cJSON *st = states->child; st; st = st->next, s++) {
        // The new state is parsed in place, so a failure leaves a partly filled last entry behind.
        dec->states.emplace_back();
        if (!parse_state(j, st, idx(path + ".states", s), dim, &dec->states.back())) return false;
    }
    return true;
}

bool parse_curve(json_reader &j, const cJSON *item, model_source *out) {
    const std::string path = "sensitivity_curve";
    // The trailer stores the number of points in one byte, hence at most 255. An empty array is
    // accepted, and points keep the order in which they are given.
    if (!j.array(item, path, 0, 255)) return false;
    int i = 0;
    for (const cJSON *pair = item->child; pair; pair = pair->next, i++) {
        std::string pp = idx(path, i);
        if (!j.array(pair, pp, 2, 2)) return false;
        int64_t pos = 0;
        model_curve_point pt;
        if (!j.integer(pair->child, idx(pp, 0), 0, 255, &pos)) return false;
        if (!j.fix16(pair->child->next, idx(pp, 1), false, &pt.threshold)) return false;
        pt.position = (uint8_t)pos;
        out->curve.push_back(pt);
    }
    return true;
}

bool parse_version(json_reader &j, const cJSON *item, uint32_t *out) {
    if (cJSON_IsString(item)) {
        char *end = nullptr;
        // Base 0 lets the prefix choose the notation: "0x00020001" gives 131073, and a leading 0
        // alone means octal. An empty text would also leave end at the terminator, so the first
        // character is tested as well.
        unsigned long v = strtoul(item->valuestring, &end, 0);
        if (item->valuestring[0] && *end == 0 && v <= UINT32_MAX) {
            *out = (uint32_t)v;
            return true;
        }
        return j.fail("version", "expected a 32-bit number such as \"0x00020001\"");
    }
    int64_t v = 0;
    if (!j.integer(item, "version", 0, UINT32_MAX, &v)) return false;
    *out = (uint32_t)v;
    return true;
}

}  // namespace

// Parses the whole source into a freshly reset *out. After a failure *out may hold whatever was
// read up to that point, so it is only meaningful when the result is true.
bool model_source_parse(const char *json, model_source *out, std::string *error) {
    static const char *const keys[] = {"name",       "version",           "sample_rate",
                                       "buffer_len", "default_threshold", "sensitivity_curve",
                                       "matrix",     "decoders",          nullptr};
    *out = model_source();
    json_reader j{error};
    cJSON *root = cJSON_Parse(json);
    if (!root) {
        // The pointer leads into the caller's text at the place where parsing stopped. At most 24
        // characters from there are quoted.
        const char *at = cJSON_GetErrorPtr();
        *error = "not valid JSON";
        if (at) *error += std::string(" near \"") + std::string(at).substr(0, 24) + "\"";
        return false;
    }
    bool ok = false;
    // The loop runs once. It lets every failure leave by break and reach the single cJSON_Delete,
    // with ok still false.
    do {
        if (!cJSON_IsObject(root)) {
            j.fail("model source", "expected a JSON object");
            break;
        }
        if (!j.only_keys(root, "model source", keys)) break;
        const cJSON *name = j.member(root, "name", "model source", true);
        const cJSON *rate = j.member(root, "sample_rate", "model source", true);
        const cJSON *buffer = j.member(root, "buffer_len", "model source", true);
        const cJSON *threshold = j.member(root, "default_threshold", "model source", true);
        const cJSON *matrix = j.member(root, "matrix", "model source", true);
        const cJSON *decoders = j.member(root, "decoders", "model source", true);
        // All required keys are looked up before this test, so when several are missing the
        // message names the last one in the order above.
        if (!name || !rate || !buffer || !threshold || !matrix || !decoders) break;
        // Both keys are optional. Without them the version and the curve keep what the reset at
        // the top gave them.
        const cJSON *version = j.member(root, "version", "", false);
        const cJSON *curve = j.member(root, "sensitivity_curve", "", false);

        // The trailer stores the name's length in one byte; the engine keeps 31 characters.
        if (!cJSON_IsString(name) || strlen(name->valuestring) > 255) {
            j.fail("name", "expected a text of at most 255 bytes");
            break;
        }
        out->name = name->valuestring;
        if (version && !parse_version(j, version, &out->version)) break;
        int64_t v = 0;
        if (!j.integer(rate, "sample_rate", 1, UINT32_MAX, &v)) break;
        out->sample_rate = (uint32_t)v;
        if (!j.integer(buffer, "buffer_len", MODEL_MIN_BUFFER_LEN, UINT32_MAX, &v)) break;
        out->buffer_len = (uint32_t)v;
        if (!j.fix16(threshold, "default_threshold", false, &out->default_threshold)) break;
        if (curve && !parse_curve(j, curve, out)) break;
        // Must come before the decoders: the number of rows read here is the dim that each row of
        // means and precisions has to match.
        if (!parse_matrix(j, matrix, out)) break;
        if (!j.array(decoders, "decoders", 1, 2)) break;
        int d = 0;
        bool decoders_ok = true;
        for (const cJSON *dec = decoders->child; dec && decoders_ok; dec = dec->next, d++) {
            out->decoders.emplace_back();
            decoders_ok = parse_decoder(j, dec, idx("decoders", d), (int)out->start.size(),
                                        &out->decoders.back());
        }
        ok = decoders_ok;
    } while (false);
    cJSON_Delete(root);
    return ok;
}

// ---------------------------------------------------------------------------
// Blob writer

namespace {

void put_u8(std::vector<uint8_t> *b, uint32_t v) {
    b->push_back((uint8_t)v);
}
// Multi-byte values go out with the high byte first, so 0x1234 becomes 12 34. Higher bits are
// dropped silently, and callers have to check the range beforehand.
void put_u16(std::vector<uint8_t> *b, uint32_t v) {
    b->push_back((uint8_t)(v >> 8));
    b->push_back((uint8_t)v);
}
void put_u32(std::vector<uint8_t> *b, uint32_t v) {
    put_u16(b, v >> 16);
    put_u16(b, v & 0xFFFFu);
}
// Overwrites four existing bytes, for length fields that are known only once what they count has
// been written.
void set_u32(std::vector<uint8_t> *b, size_t at, uint32_t v) {
    (*b)[at] = (uint8_t)(v >> 24);
    (*b)[at + 1] = (uint8_t)(v >> 16);
    (*b)[at + 2] = (uint8_t)(v >> 8);
    (*b)[at + 3] = (uint8_t)v;
}

// Appends one decoder section: its length M, two zero bytes, the format, the state count, the
// transitions and then the states. inspect_decoder reads the same layout, so the two must change
// together.
bool write_decoder(const model_decoder &dec, std::vector<uint8_t> *b, std::string *error,
                   int which) {
    size_t n = dec.states.size();
    size_t start = b->size();
    put_u32(b, 0);  // M, patched below
    put_u16(b, 0);
    put_u8(b, dec.format);
    put_u16(b, (uint32_t)n);
    if (dec.format == MODEL_TRANSITIONS_DENSE) {
        for (int32_t v : dec.transitions) put_u32(b, (uint32_t)v);
    } else {
        // Row pointers over the n + 2 rows, then the columns, then the values.
        std::vector<uint32_t> row_ptr(1, 0);
        // Each pointer is the number of entries before its row, and the last is the total. With n
        // = 2 and rows holding 1, 0, 2 and 1 entries the pointers are 0, 1, 1, 3, 4.
        for (size_t k = 0; k < n + 2; k++) {
            uint32_t count = 0;
            for (size_t c = 0; c < n; c++) count += dec.transitions[k * n + c] != MODEL_LOG_ZERO;
            row_ptr.push_back(row_ptr.back() + count);
        }
        // Tested before a pointer is written, because put_u16 would cut a larger total to 16 bits.
        if (row_ptr.back() > 65535) {
            *error = "decoders[" + std::to_string(which) + "]: " + std::to_string(row_ptr.back()) +
                     " sparse transitions exceed the 16-bit row pointers (at most 65535)";
            return false;
        }
        for (uint32_t p : row_ptr) put_u16(b, p);
        // The remainder turns a flat index into its column: with n = 3, index 7 is row 2, column
        // 1. This loop and the next skip the same cells in the same order, so the i-th column
        // belongs to the i-th value. A cell given as "-inf" is left out as if it had not been
        // listed.
        for (size_t i = 0; i < dec.transitions.size(); i++) {
            if (dec.transitions[i] != MODEL_LOG_ZERO) put_u16(b, (uint32_t)(i % n));
        }
        for (int32_t v : dec.transitions) {
            if (v != MODEL_LOG_ZERO) put_u32(b, (uint32_t)v);
        }
    }
    for (const model_state &st : dec.states) {
        put_u16(b, (uint32_t)st.constants.size());
        for (int32_t c : st.constants) put_u32(b, (uint32_t)c);
        for (int16_t v : st.means) put_u16(b, (uint16_t)v);
        for (int16_t v : st.precisions) put_u16(b, (uint16_t)v);
    }
    // M counts the bytes after its own four-byte field.
    size_t m = b->size() - start - 4;
    if (m > UINT32_MAX) {
        *error = "decoders[" + std::to_string(which) + "] is too large";
        return false;
    }
    set_u32(b, start, (uint32_t)m);
    return true;
}

}  // namespace

// Builds everything in front of the signature, replacing the contents of *out. The result is ready
// for signing as it stands, and model_blob_finish must later get the same vector.
bool model_blob_signed_part(const model_source &src, std::vector<uint8_t> *out,
                            std::string *error) {
    std::vector<uint8_t> &b = *out;
    b.clear();
    const size_t n_rows = src.start.size();
    // Ten bytes hold the sample rate, buffer length and row count. Each row adds two 16-bit values
    // and each weight one: 2 rows with 5 weights in all give 10 + 2 * (4 + 5) = 28.
    const size_t matrix_len = 10 + 2 * (2 * n_rows + src.weights.size());
    for (const char *k = "BSMF"; *k; k++) b.push_back((uint8_t)*k);
    put_u32(&b, 0);  // S - 12, patched below
    put_u32(&b, 0);  // not read
    put_u32(&b, src.version);
    put_u32(&b, (uint32_t)matrix_len);
    put_u32(&b, src.sample_rate);
    put_u32(&b, src.buffer_len);
    put_u16(&b, (uint32_t)n_rows);
    for (uint16_t v : src.start) put_u16(&b, v);
    for (uint16_t v : src.len) put_u16(&b, v);
    for (int16_t v : src.weights) put_u16(&b, (uint16_t)v);
    for (size_t d = 0; d < src.decoders.size(); d++) {
        if (!write_decoder(src.decoders[d], &b, error, (int)d)) return false;
    }
    // S = the signed part plus r and s; S itself must stay a 32-bit size.
    if (b.size() + 64 > UINT32_MAX - 12) {
        *error = "the model is too large for a blob";
        return false;
    }
    // The size field lies inside the signed bytes, so it must already count the 64 signature bytes
    // that come later. A signed part of 300 bytes gives S = 364 and the stored value 352.
    set_u32(&b, 4, (uint32_t)(b.size() + 64 - 12));
    return true;
}

// Appends r and s as 32 big-endian bytes each, then the trailer: four unread bytes, name, default
// threshold and curve. S counts the signature but not the trailer. The name and the curve may have
// at most 255 bytes and points, which model_source_parse ensures, since both counts are single
// bytes.
void model_blob_finish(const model_source &src, const uint8_t r[32], const uint8_t s[32],
                       std::vector<uint8_t> *blob) {
    std::vector<uint8_t> &b = *blob;
    b.insert(b.end(), r, r + 32);
    b.insert(b.end(), s, s + 32);
    put_u32(&b, 0);  // not read
    put_u8(&b, (uint32_t)src.name.size());
    b.insert(b.end(), src.name.begin(), src.name.end());
    put_u32(&b, (uint32_t)src.default_threshold);
    put_u8(&b, (uint32_t)src.curve.size());
    for (const model_curve_point &p : src.curve) {
        put_u8(&b, p.position);
        put_u32(&b, (uint32_t)p.threshold);
    }
}

// ---------------------------------------------------------------------------
// Checked reader

namespace {

// A cursor over [pos, end) of bytes that refuses to step outside it.
struct byte_cursor {
    const uint8_t *bytes;
    uint64_t pos;
    uint64_t end;

    // The read functions below do not check anything themselves, so a has() covering their bytes
    // must come first. pos is compared with end before the subtraction because the unsigned
    // difference would wrap when pos lies beyond end.
    bool has(uint64_t n) const { return pos <= end && end - pos >= n; }
    uint32_t u8() { return bytes[pos++]; }
    uint32_t u16() {
        uint32_t v = (uint32_t)bytes[pos] << 8 | bytes[pos + 1];
        pos += 2;
        return v;
    }
    uint32_t u32() {
        // The two halves are read in separate statements because the operands of a single | have
        // no fixed order of evaluation.
        uint32_t v = u16() << 16;
        return v | u16();
    }
};

// Checks the section at offset, where available is the number of bytes up to the signature and dim
// the row count of the matrix. The mixture figures are accumulated, so info must be fresh for each
// section.
bool inspect_decoder(const uint8_t *bytes, uint32_t offset, uint32_t available, uint32_t dim,
                     model_decoder_info *info, std::string *error) {
    const std::string where = "decoder section at offset " + std::to_string(offset);
    byte_cursor c{bytes, offset, (uint64_t)offset + available};
    // The comma operator stores the message and then yields false; the checks below use the same
    // form.
    if (!c.has(4)) return *error = where + ": no room for its length", false;
    info->offset = offset;
    info->length = c.u32();
    // Added in 64 bits, since a length close to 2^32 would otherwise wrap to a small number and
    // pass.
    if ((uint64_t)info->length + 4 > available) {
        return *error = where + ": its length " + std::to_string(info->length) +
                        " runs past the signature",
               false;
    }
    // From here on the cursor is confined to this section, so a table cannot run into the next
    // one.
    c.end = c.pos + info->length;
    if (!c.has(5)) return *error = where + ": too short for its header", false;
    c.pos += 2;
    info->format = (uint8_t)c.u8();
    uint32_t n = c.u16();
    info->states = n;
    if (n == 0) return *error = where + ": no states", false;
    // Kept in 64 bits for the size products: 65535 states give 4294967295 cells, which just fits
    // 32 bits, but four times as many bytes.
    uint64_t rows = (uint64_t)n + 2;
    if (info->format == MODEL_TRANSITIONS_DENSE) {
        if (!c.has(rows * n * 4)) return *error = where + ": transition table cut short", false;
        c.pos += rows * n * 4;
        // For a dense table this is the number of all cells, those with log 0 included.
        info->nonzero = (uint32_t)(rows * n);
    } else if (info->format == MODEL_TRANSITIONS_SPARSE) {
        if (!c.has((rows + 1) * 2)) return *error = where + ": row pointers cut short", false;
        uint32_t prev = 0;
        // There are rows + 1 pointers, so the loop includes k == rows. The last pointer is the
        // number of entries.
        for (uint64_t k = 0; k <= rows; k++) {
            uint32_t p = c.u16();
            if (p < prev) return *error = where + ": row pointers decrease", false;
            prev = p;
        }
        info->nonzero = prev;
        // Each entry takes 6 bytes, 2 for the column and 4 for the value. Columns come first as
        // one block and are checked; the values are then stepped over.
        if (!c.has((uint64_t)prev * 6)) return *error = where + ": sparse entries cut short", false;
        for (uint32_t i = 0; i < prev; i++) {
            if (c.u16() >= n)
                return *error = where + ": sparse column beyond the state count", false;
        }
        c.pos += (uint64_t)prev * 4;
    } else {
        return *error = where + ": unknown transition format " + std::to_string(info->format),
               false;
    }
    for (uint32_t s = 0; s < n; s++) {
        if (!c.has(2)) return *error = where + ": state " + std::to_string(s) + " cut short", false;
        uint32_t m = c.u16();
        if (m == 0)
            return *error = where + ": state " + std::to_string(s) + " has no mixtures", false;
        // Constants take 4 bytes per mixture, means and precisions 2 bytes each per mixture and
        // dimension. With m = 2 and dim = 3 that is 8 + 24 = 32 bytes.
        uint64_t table = (uint64_t)m * 4 + (uint64_t)m * dim * 4;
        if (!c.has(table)) {
            return *error = where + ": state " + std::to_string(s) + " tables cut short", false;
        }
        c.pos += table;
        info->mixtures += m;
        if (m > info->max_mixtures) info->max_mixtures = m;
    }
    // The has() checks keep pos at or below end, so the difference in the message cannot wrap.
    if (c.pos != c.end) {
        return *error =
                   where + ": " + std::to_string(c.end - c.pos) + " bytes after the last state",
               false;
    }
    return true;
}

}  // namespace

bool model_blob_inspect(const uint8_t *bytes, uint32_t size, model_blob_info *info,
                        std::string *error) {
    *info = model_blob_info();
    // Eight bytes cover the four letters and the size field read right after them.
    if (size < 8 || memcmp(bytes, "BSMF", 4) != 0)
        return *error = "not a model blob (no \"BSMF\")", false;
    byte_cursor c{bytes, 4, size};
    uint64_t blob_size = (uint64_t)c.u32() + 12;
    if (blob_size > size) {
        return *error = "blob size " + std::to_string(blob_size) + " exceeds the " +
                        std::to_string(size) + " bytes present",
               false;
    }
    // 84 is the 20-byte header plus the 64-byte signature. Passing this test makes the header
    // reads below and the subtraction of 64 valid.
    if (blob_size < 84)
        return *error = "blob of " + std::to_string(blob_size) + " bytes is too short", false;
    info->size = (uint32_t)blob_size;
    c.pos = 12;
    info->version = c.u32();
    info->matrix_len = c.u32();
    const uint64_t signature = blob_size - 64;
    // The matrix section follows the 20 header bytes and must hold at least its own 10 fixed
    // bytes. This also keeps the later subtraction of offset from signature from wrapping.
    if ((uint64_t)info->matrix_len + 20 > signature || info->matrix_len < 10) {
        return *error = "feature-matrix length " + std::to_string(info->matrix_len) +
                        " does not fit in front of the signature",
               false;
    }
    c.end = 20 + (uint64_t)info->matrix_len;
    info->sample_rate = c.u32();
    info->buffer_len = c.u32();
    info->rows = c.u16();
    if (!c.has((uint64_t)info->rows * 4)) return *error = "matrix row tables cut short", false;
    uint64_t weights = 0;
    for (uint32_t i = 0; i < info->rows; i++) {
        // The starts begin at byte 30 and the lengths follow after all of them. With 4 rows, row 1
        // has its start at byte 32 and its length at byte 40.
        uint32_t start = (uint32_t)bytes[30 + 2 * i] << 8 | bytes[31 + 2 * i];
        uint32_t len =
            (uint32_t)bytes[30 + 2 * (info->rows + i)] << 8 | bytes[31 + 2 * (info->rows + i)];
        weights += len;
        info->empty_rows += len == 0;
        // One past the last feature the row touches: start 10 with 5 weights gives 15. An empty
        // row counts as if it had one weight, so its start is still covered.
        uint32_t bins = start + (len ? len : 1);
        if (bins > info->max_bin) info->max_bin = bins;
    }
    info->weights = (uint32_t)weights;
    if ((uint64_t)info->matrix_len != 10 + 2 * (2 * (uint64_t)info->rows + weights)) {
        return *error = "feature-matrix length " + std::to_string(info->matrix_len) +
                        " does not match its " + std::to_string(info->rows) + " rows and " +
                        std::to_string(weights) + " weights",
               false;
    }

    // Decoder sections fill the bytes between the matrix and the signature exactly.
    uint32_t offset = 20 + info->matrix_len;
    // Bytes left for decoder sections. inspect_decoder accepts a section only if its length plus 4
    // fits in area, so the subtraction in the loop cannot wrap, and each pass shrinks the area.
    uint32_t area = (uint32_t)(signature - offset);
    while (area > 0) {
        if (info->decoders.size() == 2) return *error = "more than two decoder sections", false;
        model_decoder_info d;
        if (!inspect_decoder(bytes, offset, area, info->rows, &d, error)) return false;
        info->decoders.push_back(d);
        offset += d.length + 4;
        area -= d.length + 4;
    }
    if (info->decoders.empty()) return *error = "no decoder section", false;
    memcpy(info->r, bytes + signature, 32);
    memcpy(info->s, bytes + signature + 32, 32);

    // The trailer sits behind four unread bytes after the signature.
    c = byte_cursor{bytes, blob_size + 4, size};
    // A blob that ends at or before the unread bytes is accepted without a trailer, and
    // has_trailer keeps its reset value.
    if (blob_size + 4 >= size) return true;
    if (!c.has(1)) return *error = "trailer cut short", false;
    uint32_t k = c.u8();
    // Besides the k name bytes, 5 more must follow: the 4-byte threshold and the curve's count
    // byte.
    if (!c.has((uint64_t)k + 5)) return *error = "trailer cut short", false;
    info->name.assign((const char *)bytes + c.pos, k);
    c.pos += k;
    info->default_threshold = (int32_t)c.u32();
    uint32_t count = c.u8();
    if (!c.has((uint64_t)count * 5)) return *error = "sensitivity curve cut short", false;
    for (uint32_t i = 0; i < count; i++) {
        model_curve_point p;
        p.position = (uint8_t)c.u8();
        p.threshold = (int32_t)c.u32();
        info->curve.push_back(p);
    }
    // Set only after the last curve point is read, so a trailer that is cut short never counts as
    // present.
    info->has_trailer = true;
    return true;
}

// Hashes all bytes before the signature with SHA-256 and checks r and s, the last 64 bytes, on
// secp256k1. size must be S as found in model_blob_info::size, without the trailer, and at least
// 64.
bool model_blob_verify(const uint8_t *blob, uint32_t size, const ecdsa_public_key *key) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, blob, size - 64);
    const uint32_t *z = sha256_finalise(&ctx);
    uint32_t r[8], s[8];
    set_from_be(r, blob + size - 64);
    set_from_be(s, blob + size - 32);
    return ecdsa_verify(z, &ecdsa_secp256k1, key, r, s) == 1;
}

// Accepts exactly 64 hex digits in either case, without prefix or spaces. The length is passed in
// because the first half of a key ends at a colon and not at a terminator.
static bool parse_hex256(const char *text, size_t len, uint32_t out[8]) {
    if (len != 64) return false;
    uint8_t bytes[32];
    for (size_t i = 0; i < 32; i++) {
        unsigned v = 0;
        for (size_t k = 0; k < 2; k++) {
            char ch = text[2 * i + k];
            unsigned d;
            if (ch >= '0' && ch <= '9') {
                d = (unsigned)(ch - '0');
            } else if (ch >= 'a' && ch <= 'f') {
                d = (unsigned)(ch - 'a' + 10);
            } else if (ch >= 'A' && ch <= 'F') {
                d = (unsigned)(ch - 'A' + 10);
            } else {
                return false;
            }
            v = v << 4 | d;
        }
        bytes[i] = (uint8_t)v;
    }
    set_from_be(out, bytes);
    return true;
}

// Expects x and y as hex separated by a colon. If x is good but y is not, key->x has already been
// overwritten when false is returned.
bool model_parse_public_key(const char *text, ecdsa_public_key *key) {
    const char *colon = strchr(text, ':');
    if (!colon) return false;
    return parse_hex256(text, (size_t)(colon - text), key->x) &&
           parse_hex256(colon + 1, strlen(colon + 1), key->y);
}

bool read_whole_file(const char *path, std::vector<uint8_t> *out, std::string *error) {
    return zutool_read_input(path, ZUTOOL_INPUT_MAX, out, error);
}

bool write_whole_file(const char *path, const std::vector<uint8_t> &bytes, std::string *error) {
    FILE *f = fopen(path, "wb");
    if (!f) {
        *error = std::string("cannot create '") + path + "': " + strerror(errno);
        return false;
    }
    // An empty vector may have a null data pointer, so fwrite is skipped and an empty file
    // results.
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that it runs even after a short write. Its result counts because
    // buffered bytes may reach the file only then. A failed write leaves the partial file in
    // place.
    ok = fclose(f) == 0 && ok;
    if (!ok) *error = std::string("cannot write '") + path + "'";
    return ok;
}
