# Trace-file reader of zutool trace: arbitrary bytes, seeded with small traces written by the engine.
sonivale_fuzzer(fuzz_trace 20 ${CMAKE_CURRENT_SOURCE_DIR}/seeds/trace
                ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_trace.cpp ${PROJECT_SOURCE_DIR}/tools/common/trace_read.cpp)
target_include_directories(fuzz_trace PRIVATE ${PROJECT_SOURCE_DIR}/tools/common)
