# Prints the size of FILE; used after linking the stub so that every build shows it.
file(SIZE "${FILE}" size)
get_filename_component(name "${FILE}" NAME)
message(STATUS "${name}: ${size} bytes")
