# cmake -DINPUT=<file> -DOUTPUT=<cpp> -P embed_bytes.cmake
# Writes parlowen::shell::tray_icon_png() answering the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "#include <span>\nnamespace parlowen::shell {\nnamespace { const unsigned char kBytes[] = {${bytes}}; }\nstd::span<const unsigned char> tray_icon_png() { return kBytes; }\n}  // namespace parlowen::shell\n")
