# Model loader: arbitrary model files, seeded with blobs made by zutool model build
# (tools/examples and the decoder tests' tiny model). In this tree only, the loader
# takes every signature as valid so the fuzzer reaches the parser behind it.
target_compile_definitions(zu_store PRIVATE SONIVALE_FUZZ_UNSIGNED)
sonivale_fuzzer(fuzz_model_load 20 ${CMAKE_CURRENT_SOURCE_DIR}/seeds/model_load ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_model_load.cpp)
target_link_libraries(fuzz_model_load PRIVATE zu_internal)
