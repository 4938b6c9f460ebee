# Soundpack add path of the registry: arbitrary archive bytes added to a fresh instance,
# seeded with soundpacks made by zutool spk pack from zutool-built models. The fuzz
# build's model loader accepts unsigned blobs (SONIVALE_FUZZ_UNSIGNED, engine/CMakeLists.txt).
sonivale_fuzzer(fuzz_spk_add 20 ${CMAKE_CURRENT_SOURCE_DIR}/seeds/spk_add ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_spk_add.cpp)
target_link_libraries(fuzz_spk_add PRIVATE zu_internal)
