# Run as a script by fernwick_embed_file: writes OUTPUT, a C++ source holding
# the bytes of INPUT behind NAMESPACE::FUNCTION().
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(name ${INPUT} NAME)
file(WRITE ${OUTPUT}
"// Generated at build time from ${name}; edit that file instead.
#include <string_view>

namespace ${NAMESPACE} {
namespace {

constexpr char kBytes[${size} + 1] = {
    ${bytes}'\\0'};

}  // namespace

std::string_view ${FUNCTION}() { return {kBytes, ${size}}; }

}  // namespace ${NAMESPACE}
")
