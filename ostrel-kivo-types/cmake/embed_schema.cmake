# Turns the descriptor set that protoc wrote for item_v1.proto into a C++
# source holding the bare FileDescriptorProto bytes of that one file.
#
#   cmake -DINPUT=item_v1.desc -DOUTPUT=item_schema_bytes.cc -P embed_schema.cmake
#
# A FileDescriptorSet of one file is the tag 0x0A, a varint length and the
# file's serialized FileDescriptorProto; anything else is refused.
cmake_minimum_required(VERSION 3.25)
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR total "${hex_len} / 2")
string(SUBSTRING "${hex}" 0 2 tag)
if(NOT tag STREQUAL "0a")
  message(FATAL_ERROR "${INPUT}: not a descriptor set of one file")
endif()
set(pos 1)
set(len 0)
set(shift 0)
set(more TRUE)
while(more)
  math(EXPR off "${pos} * 2")
  string(SUBSTRING "${hex}" ${off} 2 byte_hex)
  math(EXPR byte "0x${byte_hex}")
  math(EXPR len "${len} + ((${byte} & 127) << ${shift})")
  math(EXPR pos "${pos} + 1")
  math(EXPR shift "${shift} + 7")
  if(byte LESS 128)
    set(more FALSE)
  endif()
endwhile()
math(EXPR rest "${total} - ${pos}")
if(NOT rest EQUAL len)
  message(FATAL_ERROR "${INPUT}: holds more than one file (${rest} bytes after the header, ${len} declared)")
endif()
math(EXPR off "${pos} * 2")
string(SUBSTRING "${hex}" ${off} -1 body)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${body}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " body "${body}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from item_v1.proto by embed_schema.cmake; do not edit.\n"
"#include \"ostrel/kivo_types/item_schema.h\"\n\n"
"namespace ostrel::kivo_types {\nnamespace {\n"
"constexpr std::uint8_t kItemSchemaBytes[${len}] = {\n    ${body}\n};\n}  // namespace\n\n"
"std::span<const std::uint8_t> item_schema_bytes() { return kItemSchemaBytes; }\n\n"
"}  // namespace ostrel::kivo_types\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
