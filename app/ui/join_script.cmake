# Joins the page's script parts (PARTS, a list of files) into one file (OUTPUT), each part followed by
# a line break, so that the page loads one plain script.
get_filename_component(out_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
set(joined "// Tovimar Desktop page script, joined from app/ui/src at build time.\n'use strict';\n")
foreach(part IN LISTS PARTS)
    file(READ ${part} text)
    get_filename_component(name ${part} NAME)
    string(APPEND joined "\n// ---- ${name}\n${text}\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "${joined}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
