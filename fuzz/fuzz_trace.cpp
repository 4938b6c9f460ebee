// Reads arbitrary bytes as an engine trace file, record by record, as zutool
// trace does. The reader must end every input with a clean end or an error
// whose offset lies inside the input, never read past what it was given, and
// never keep more than the input could describe.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "trace_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (f == nullptr) return 0;
    trace_reader r;
    trace_reader_init(&r, f);
    trace_record rec;
    uint64_t last = 0;
    int got;
    while ((got = trace_next(&r, &rec)) == 1) {
        if (rec.offset < last || r.offset > size) abort();  // records move forward inside the input
        if (rec.kind == trace_model && rec.name.size() + rec.path.size() > size) abort();
        if (rec.kind == trace_frame && rec.samples.size() * 2 > size) abort();
        if (rec.kind == trace_frame && rec.scores.size() * 4 > size) abort();
        last = rec.offset;
    }
    if (r.offset > size) abort();
    if (got < 0 && r.error.empty()) abort();
    fclose(f);
    return 0;
}
