# Writes a C++ source that holds the bytes of a file as two symbols with C linkage:
#   extern "C" const unsigned char SYMBOL[]; extern "C" const size_t SYMBOL_size;
# Run as: cmake -DIN=<file> -DOUT=<source> -DSYMBOL=<name> -P embed_binary.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include <cstddef>\n"
  "extern \"C\" {\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const size_t ${SYMBOL}_size;\n"
  "alignas(16) const unsigned char ${SYMBOL}[] = {\n${bytes}\n};\n"
  "const size_t ${SYMBOL}_size = ${size};\n"
  "}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
