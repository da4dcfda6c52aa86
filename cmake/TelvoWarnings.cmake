# Warning flags for every target of the project; errors with TELVO_WERROR.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wpedantic -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
                      $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>)
  if(TELVO_WERROR)
    add_compile_options(-Werror)
  endif()
endif()
