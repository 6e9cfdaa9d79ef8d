# Run after soapcpp2 on the generated code:
#   cmake -DSTUB=<soapStub.h> -DSOURCE=<soapC.cpp> -P WireRules.cmake
#
# The one place where the generated readers and writers are brought to the protocol's wire rules
# where the stub compiler's output and its runtime differ from them. Each adjustment is a textual
# replacement whose match count is checked, so that a generator whose output no longer has the
# expected shape stops the build instead of silently leaving a rule out.
#
# Open enumerations. The protocol's enumerations are open 32-bit signed integers: a decimal number
# outside an enumeration's symbols is read and stored unchanged, written back as that number, and
# an empty text reads as 0 (false for a boolean). The peer relies on this. The stub compiler
# generates closed enumerations instead, so:
#  - each enumeration gets the fixed underlying type int, which makes every 32-bit value a valid
#    value of the type (without it, a value outside the symbols' bit range is undefined behaviour);
#  - the converters no longer refuse numbers outside the symbols;
#  - the converters of the enumerations and of bool read an empty text as 0 instead of failing.
#
# Arrays and numbers (schema/WireRules.h says what each function does):
#  - fixed arrays are written through pellix::wire::WriteArrayStart (xsi:type="SOAP-ENC:Array");
#  - fixed array readers refuse items past the array's end (pellix::wire::RefuseSurplusItem);
#  - elements are matched through pellix::wire::BeginElement, and their ids reach the runtime
#    through pellix::wire::ElementId;
#  - the number readers and the double writer are the pellix::wire ones;
#  - end tags are read through pellix::wire::EndElement, array items peeked through
#    pellix::wire::PeekArrayItem;
#  - the reader of independent elements (and of ignored elements with an id) skips every element
#    that no reference waits for (pellix::wire::SkipUnreferenced).

set(ENUMERATIONS 6)        # eCondUnit eInterface eLawType e_PacketImpairmentType eTriggerState e_Statistics
set(EMPTY_TEXT_READERS 7)  # the enumerations and bool

function(count_matches file pattern out)
  file(READ "${file}" text)
  string(REGEX MATCHALL "${pattern}" found "${text}")
  list(LENGTH found count)
  set(${out} ${count} PARENT_SCOPE)
endfunction()

# expected: an exact count, or "some" for at least one match.
function(replace_counted file pattern replacement expected)
  count_matches("${file}" "${pattern}" count)
  if((expected STREQUAL "some" AND count EQUAL 0)
     OR (NOT expected STREQUAL "some" AND NOT count EQUAL expected))
    message(FATAL_ERROR "${file}: expected ${expected} matches of '${pattern}', found ${count}")
  endif()
  file(READ "${file}" text)
  string(REGEX REPLACE "${pattern}" "${replacement}" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()

# Open enumerations.
replace_counted("${STUB}" "\nenum ([A-Za-z_][A-Za-z_0-9]*) {" "\nenum \\1 : int {" ${ENUMERATIONS})
replace_counted("${SOURCE}" "soap_s2int\\(soap, s, &n\\) \\|\\| n < -?[0-9]+ \\|\\| n > [0-9]+\\)"
                "soap_s2int(soap, s, &n))" ${ENUMERATIONS})
replace_counted("${SOURCE}" "else if \\(!\\*s\\)\n\t\treturn soap->error = SOAP_EMPTY"
                "else if (!*s)\n\t\t*a = {}" ${EMPTY_TEXT_READERS})

# The functions that the replacements below call.
replace_counted("${SOURCE}" "\n#include \"soapH.h\"\n"
                "\n#include \"soapH.h\"\n#include \"schema/WireRules.h\"\n" 1)

# Fixed arrays: one writer and one reader per array type of the schema.
count_matches("${SOURCE}" "SOAP_FMAC4 soap_out_Array[0-9]+Of" ARRAY_WRITERS)
count_matches("${SOURCE}" "SOAP_FMAC4 soap_in_Array[0-9]+Of" ARRAY_READERS)
replace_counted("${SOURCE}" "\tsoap_array_begin_out\\(soap, tag, soap_embedded_id\\("
                "\tpellix::wire::WriteArrayStart(soap, tag, soap_embedded_id(" ${ARRAY_WRITERS})
replace_counted("${SOURCE}" "\n\t\tif \\(\\(soap->mode & SOAP_C_NOIOB\\)\\)"
                "\n\t\tif (pellix::wire::RefuseSurplusItem(soap))\n\t\t\treturn NULL;\n\t\tif ((soap->mode & SOAP_C_NOIOB))"
                ${ARRAY_READERS})

# Element matching.
replace_counted("${SOURCE}" "soap_element_begin_in\\(soap, tag, "
                "pellix::wire::BeginElement(soap, tag, " some)

# End tags: checked against the element's name.
replace_counted("${SOURCE}" "soap_element_end_in\\(soap, tag\\)"
                "pellix::wire::EndElement(soap, tag)" some)

# Array items: their positions are checked before the runtime narrows them.
# (A pattern holds no semicolon: CMake would count a match as one list item per part.)
replace_counted("${SOURCE}" "{\tsoap_peek_element\\(soap\\)"
                "{\tif (pellix::wire::PeekArrayItem(soap))\n\t\t\t\treturn NULL;\n\t\t\t(void)0"
                some)

# Independent elements: only those a reference waits for are read.
replace_counted("${SOURCE}"
                "SOAP_FMAC4 soap_getelement\\(struct soap \\*soap, const char \\*tag, int \\*type\\)\n{"
                "SOAP_FMAC4 soap_getelement(struct soap *soap, const char *tag, int *type)\n{\tif (pellix::wire::SkipUnreferenced(soap))\n\t\treturn NULL;\n"
                1)

replace_counted("${SOURCE}" "soap_id_enter\\(soap, soap->id, "
                "soap_id_enter(soap, pellix::wire::ElementId(soap), " some)

# Numbers.
foreach(pair "inint;ReadInt" "inunsignedInt;ReadUnsignedInt" "inbyte;ReadByte"
             "inunsignedByte;ReadUnsignedByte" "inULONG64;ReadULONG64" "indouble;ReadDouble")
  list(GET pair 0 runtime)
  list(GET pair 1 ours)
  replace_counted("${SOURCE}" "= soap_${runtime}\\(soap, tag, a, type, "
                  "= pellix::wire::${ours}(soap, tag, a, type, " some)
endforeach()
replace_counted("${SOURCE}" "return soap_outdouble\\(soap, tag, id, a, type, "
                "return pellix::wire::WriteDouble(soap, tag, id, a, type, " some)
