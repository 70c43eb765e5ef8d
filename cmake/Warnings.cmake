# Warnings for every target of the project, sanitizers when asked.
add_compile_options(-Wall -Wextra -Wshadow -Wformat=2 -Wno-unused-parameter)
if(KELDOR_WERROR)
  add_compile_options(-Werror)
endif()
if(KELDOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
