# Warns at configure time when the engine is built to trust the repository's own
# model key. Its private key is committed next to it, so anyone can sign models
# such a build accepts: right for development and the test suite, wrong for a
# product. Two PEM files hold the same key when their base64 bodies are equal
# (the body is the key's DER encoding, which has one form per key).

function(sonivale_pem_body file out_var)
  set(body "")
  if(EXISTS "${file}")
    file(READ "${file}" pem)
    string(REGEX MATCH "-----BEGIN PUBLIC KEY-----([^-]*)-----END PUBLIC KEY-----" found "${pem}")
    if(found)
      string(REGEX REPLACE "[^A-Za-z0-9+/=]" "" body "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${out_var} "${body}" PARENT_SCOPE)
endfunction()

function(sonivale_warn_if_repository_model_key key_file repository_key_file)
  sonivale_pem_body("${key_file}" key)
  sonivale_pem_body("${repository_key_file}" repository)
  if(NOT key STREQUAL "" AND key STREQUAL repository)
    message(WARNING
      "SONIVALE_MODEL_PUBKEY (${key_file}) is the repository's own model key. Its private "
      "key is committed in keys/, so anyone can sign models this build accepts: fit for "
      "development and the tests only. A product build trusts a key of its own: "
      "-DSONIVALE_MODEL_PUBKEY=/path/to/your.pub.pem (README, \"Building with your own model key\").")
  endif()
endfunction()
