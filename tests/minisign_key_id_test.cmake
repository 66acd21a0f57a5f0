# cmake -P tests/minisign_key_id_test.cmake: minisign_key_id against the IDs that minisign itself
# showed for these keys: one that minisign -G made, and keys whose IDs begin with zero bytes, zero
# digits, or are all zeros.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/MinisignKeyId.cmake)
set(cases
  "RWT5lWxS04J8YAi0ohuP3MAiVCQ5JkHDnM8TnViTuoGyUe+FFKaTYCBb 607C82D3526C95F9"
  "RWSrAAAAAAAAAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f AB"
  "RWQAAAAAAAAAAQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f 100000000000000"
  "RWQAAAAAAADwAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f F0000000000000"
  "RWQAAAAAAAAAAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f 0")
set(wrong "")
foreach(case IN LISTS cases)
  string(REPLACE " " ";" case "${case}")
  list(GET case 0 key)
  list(GET case 1 expected)
  minisign_key_id("${key}" id)
  if(NOT id STREQUAL expected)
    string(APPEND wrong "\n  ${key}: ${id}, minisign shows ${expected}")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "minisign_key_id gives other IDs than minisign:${wrong}")
endif()
