# Writes OUT: a C++ source defining dorvane::locale::embedded_catalogs(), the text of
# every locales/<lang>/<name>.ftl keyed by "<lang>/<name>".
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.ftl)
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(rel ${files})
  file(READ ${ROOT}/${rel} content HEX)
  string(LENGTH "${content}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," content "${content}")
  string(REGEX REPLACE "\\.ftl$" "" key "${rel}")
  string(APPEND arrays "const unsigned char k_catalog_${index}[] = {${content} 0};\n")
  string(APPEND entries "        {\"${key}\", std::string_view(reinterpret_cast<const char*>(k_catalog_${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from locales/*.ftl; do not edit.
#include <map>
#include <string>
#include <string_view>

namespace dorvane::locale {
namespace {
${arrays}}  // namespace

const std::map<std::string, std::string_view>& embedded_catalogs() {
    static const std::map<std::string, std::string_view> catalogs{
${entries}    };
    return catalogs;
}
}  // namespace dorvane::locale
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
