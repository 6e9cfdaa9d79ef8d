// The protocol's reading and writing rules where the generated code and the runtime library differ
// from them. WireRules.cmake points the generated readers and writers at these functions right
// after the stub compiler has run; nothing else calls them. Every request the service reads and
// every record it writes goes through them, so the service and the tests see the same wire.
//
// What they change, and nothing else:
//  1. A fixed array is written with xsi:type="SOAP-ENC:Array" before its array type attributes
//     (the runtime writes only the array type).
//  2. A fixed array that holds more items than its size, or whose items run past its last index
//     after a position, is refused with an index error (the runtime skips the surplus items).
//  3. Numbers are read with the protocol's text rules:
//       int, long, unsigned int and 32-bit unsigned long: empty text reads 0;
//       char, unsigned char: empty text is a type error (as any other unreadable number);
//       ULONG64: a decimal number, whatever follows it ignored; empty text is a type error;
//       double: a decimal number (sign, digits, point, exponent), whatever follows it ignored;
//         "INF" and "+INF" in any case read the largest finite double, "-INF" its negative, "NaN"
//         a NaN; empty text or text that does not begin with a number is a type error.
//     Everything else (xsi:type checks, references) is the runtime's own.
//  4. A double at or beyond the largest finite double is written "INF" ("-INF" below its
//     negative), so that what reads "INF" writes it back.
//  5. A message, record or field element (an unqualified name) matches an element of that local
//     name whatever its prefix, unless the prefix stands for the SOAP envelope namespace (the
//     runtime takes a prefixed element for another element and skips it).
//  6. The id of the element being read reaches the runtime as a copy (ElementId): the runtime
//     copies the id it is given back onto soap->id when it reports a duplicate id, and a copy of a
//     string onto itself is undefined behaviour.
//  7. The end tag of an element that a reader names must carry that element's name (its local
//     part; the prefix is not compared, as in rule 5): the runtime checks end tags only in its
//     strict mode, which would change much else, and would act on a request such as
//     <ns-ChangeUnit>...</ns-ChangeUnitXYZ>. A mismatch is malformed XML (SOAP_SYNTAX_ERROR).
//  8. A fixed array item's SOAP-ENC:position must lie within 0 to 2^31 - 1 before the array
//     checks it against its own size: the runtime reads it modulo 2^32 ("[4294967301]" would be
//     index 5). One outside is an index error (SOAP_IOB).
//  9. The request element is dispatched by its local name whatever its prefix, unless the prefix
//     stands for the SOAP envelope namespace (rule 5 for the element the dispatcher matches).
// 10. An independent element (after the message element, or a child that no field takes) is read
//     only when a reference read before it waits for its id; any other is skipped with its
//     subtree. The runtime would read every one into a newly allocated value of its type (a
//     configuration record is 3.8 MB for an 11-byte element), so that a small request could take
//     gigabytes; what a request allocates is now bounded by its message's own fields. A reference
//     can therefore not point back to an element that nothing had referred to when it was read.
// Every refusal is the runtime's error code in soap->error (SOAP_TYPE, SOAP_IOB), which the fault
// writer turns into the fault text.
//
// Thread safety: the functions keep no state of their own beyond ElementId's per-thread copy;
// everything lives in the soap context, which one thread owns at a time.
#pragma once

#include "stdsoap2.h"

namespace pellix::wire {

// Start of an element read, as soap_element_begin_in, with the element matching of rule 5.
int BeginElement(struct soap* soap, const char* tag, int nillable, const char* type);

// End of an element read, as soap_element_end_in, with the end tag check of rule 7.
int EndElement(struct soap* soap, const char* tag);

// The peek before each item of a fixed array (rule 8): SOAP_IOB when the item's position lies
// outside 0 to 2^31 - 1, else SOAP_OK (a failed peek is left to the item's reader).
int PeekArrayItem(struct soap* soap);

// Drops the prefix of the peeked element's name unless it stands for the envelope namespace
// (rule 9). Called by the request dispatcher after its peek.
void DropMessagePrefix(struct soap* soap);

// A copy of soap->id, valid until the next call on the same thread (rule 6).
const char* ElementId(struct soap* soap);

// Called first by the reader of independent elements (rule 10): peeks the element and returns
// true, with soap->error SOAP_TAG_MISMATCH, when it is to be skipped; false when it is to be read
// (or the peek failed).
bool SkipUnreferenced(struct soap* soap);

// Writer of a fixed array's start tag: as soap_array_begin_out, with the array's xsi:type.
int WriteArrayStart(struct soap* soap, const char* tag, int id, const char* type,
                    const char* offset);

// Called by a fixed array's reader once it has read as many items as the array holds (or met the
// end of the items): SOAP_IOB when another item follows, else SOAP_OK with the end tag still to
// be read.
int RefuseSurplusItem(struct soap* soap);

// Readers of one number element, in the runtime's calling convention (soap_inint and its
// sisters): `type` is the schema type the field expects, `t` its type number.
int* ReadInt(struct soap* soap, const char* tag, int* p, const char* type, int t);
unsigned int* ReadUnsignedInt(struct soap* soap, const char* tag, unsigned int* p, const char* type,
                              int t);
char* ReadByte(struct soap* soap, const char* tag, char* p, const char* type, int t);
unsigned char* ReadUnsignedByte(struct soap* soap, const char* tag, unsigned char* p,
                                const char* type, int t);
ULONG64* ReadULONG64(struct soap* soap, const char* tag, ULONG64* p, const char* type, int t);
double* ReadDouble(struct soap* soap, const char* tag, double* p, const char* type, int t);

// Writer of one double element, in the runtime's calling convention (soap_outdouble).
int WriteDouble(struct soap* soap, const char* tag, int id, const double* p, const char* type,
                int t);

}  // namespace pellix::wire
