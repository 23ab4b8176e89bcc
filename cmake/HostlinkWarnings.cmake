# Warnings every target of the project builds with.
function(hostlink_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
  if(HOSTLINK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
