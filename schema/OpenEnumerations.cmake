# Run after soapcpp2 on the generated code:
#   cmake -DSTUB=<soapStub.h> -DSOURCE=<soapC.cpp> -P OpenEnumerations.cmake
#
# The protocol's enumerations are open 32-bit signed integers: a decimal number outside an
# enumeration's symbols is read and stored unchanged, written back as that number, and an empty
# text reads as 0 (false for a boolean). The peer relies on this. The stub compiler generates
# closed enumerations instead, so three things are adjusted here:
#  - each enumeration gets the fixed underlying type int, which makes every 32-bit value a valid
#    value of the type (without it, a value outside the symbols' bit range is undefined behaviour);
#  - the converters no longer refuse numbers outside the symbols;
#  - the converters of the enumerations and of bool read an empty text as 0 instead of failing.
# The counts guard against a generator whose output no longer has the expected shape.

set(ENUMERATIONS 6)        # eCondUnit eInterface eLawType e_PacketImpairmentType eTriggerState e_Statistics
set(EMPTY_TEXT_READERS 7)  # the enumerations and bool

function(replace_counted file pattern replacement expected)
  file(READ "${file}" text)
  string(REGEX MATCHALL "${pattern}" found "${text}")
  list(LENGTH found count)
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "${file}: expected ${expected} matches of '${pattern}', found ${count}")
  endif()
  string(REGEX REPLACE "${pattern}" "${replacement}" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()

replace_counted("${STUB}" "\nenum ([A-Za-z_][A-Za-z_0-9]*) {" "\nenum \\1 : int {" ${ENUMERATIONS})
replace_counted("${SOURCE}" "soap_s2int\\(soap, s, &n\\) \\|\\| n < -?[0-9]+ \\|\\| n > [0-9]+\\)"
                "soap_s2int(soap, s, &n))" ${ENUMERATIONS})
replace_counted("${SOURCE}" "else if \\(!\\*s\\)\n\t\treturn soap->error = SOAP_EMPTY"
                "else if (!*s)\n\t\t*a = {}" ${EMPTY_TEXT_READERS})
