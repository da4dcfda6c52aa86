# TELVO_SANITIZE=address,undefined or thread instruments the whole build.
if(TELVO_SANITIZE)
  set(_telvo_sanitize_flags -fsanitize=${TELVO_SANITIZE} -fno-omit-frame-pointer)
  if(TELVO_SANITIZE MATCHES "undefined")
    list(APPEND _telvo_sanitize_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_telvo_sanitize_flags})
  add_link_options(${_telvo_sanitize_flags})
endif()
