# Writes the page's template into a C++ source as an array of its bytes, which
# any text the template holds survives unchanged, and which no compiler limits
# as it does a string literal's length. Run as
#   cmake -DINPUT=page_template.html -DOUTPUT=page_template.cpp -P embed_template.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
  "// Made from page_template.html by embed_template.cmake at build time: edit that file.\n"
  "#include \"page/page_writer.h\"\n\n"
  "namespace {\n\n"
  "// The template's bytes and a 0 after them, so that an empty one is an array too.\n"
  "const unsigned char template_bytes[] = {\n${bytes}0};\n\n"
  "}  // namespace\n\n"
  "std::string_view page_template() {\n"
  "  return {reinterpret_cast<const char*>(template_bytes), sizeof template_bytes - 1};\n"
  "}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
