# Warnings, hardening and the optional sanitizer build, for every target.
option(ZEMDB_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_compile_options(-Wall -Wextra
  -fstack-protector-strong
  $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
add_link_options(-Wl,-z,relro -Wl,-z,now)

if(ZEMDB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

option(ZEMDB_WERROR "Treat warnings as errors" OFF)
if(ZEMDB_WERROR)
  add_compile_options(-Werror)
endif()
