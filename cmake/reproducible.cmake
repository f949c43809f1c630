# The same commit gives the same bytes wherever and whenever it is built
# (`make reproduce` checks it): no path of the source or build folder in
# what the compiler writes (file names kept by macros and, where there is
# debug information, its file and folder names), and a build ID that is a
# hash of the contents alone. Times come from SOURCE_DATE_EPOCH, which the
# Makefile sets from the last commit, where a step writes one (the manual
# pages, the packages). Included from CMakeLists.txt.
#
# GCC takes the last of several matching maps: the build folder may lie
# inside the source folder.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
add_link_options(LINKER:--build-id=sha1)
