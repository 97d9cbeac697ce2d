# Warnings on everywhere in the tree. They are errors only in the project's
# own presets and CI (CMAKE_COMPILE_WARNING_AS_ERROR in CMakePresets.json),
# never in a user's or a packager's build, whose compiler may warn about
# things ours does not.
add_compile_options(-Wall -Wextra)
