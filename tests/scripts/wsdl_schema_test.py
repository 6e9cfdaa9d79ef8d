#!/usr/bin/env python3
"""The hand-kept WSDL (service/pellix.wsdl) against the service schema the runtime is generated
from (schema/pellix.gsoap.h): the same operations in the same order, each with its request and
response messages, their parts and elements, and the same types (enumerations with their symbols,
records with their fields in order, the fixed-size arrays they use), nothing more on either side.
A change to one fails here until the other follows.

The schema is read by the stub compiler's rules: an identifier's XML name has "__" as ":" and "_"
as "-"; a request element is the operation's name with its parameters but the last (the result),
the response the element "<operation>Response" holding a boolean result, or the record's own
element for a record result; a T[N] field travels as "ArrayOf-<T>-N" (T[N][M] as N arrays of
"ArrayOf-<T>-M").

Usage: wsdl_schema_test.py SCHEMA WSDL
"""
import re
import sys
import unittest
import xml.etree.ElementTree as ET

SCHEMA = WSDL = None

XSD = "{http://www.w3.org/2001/XMLSchema}"
WSDL_NS = "{http://schemas.xmlsoap.org/wsdl/}"

# The schema's scalar types and the XML types they travel as.
SCALARS = {
    "int": "xsd:int",
    "bool": "xsd:boolean",
    "double": "xsd:double",
    "unsigned int": "xsd:unsignedInt",
    "char": "xsd:byte",
    "unsigned char": "xsd:unsignedByte",
    "xsd__long": "xsd:long",
    "xsd__unsignedLong": "xsd:unsignedLong",
    "ULONG64": "xsd:unsignedLong",
}
# The schema's classes: the attachment list of ChangeContext, whose items are its data.
CLASSES = {"arrayOfData": [("item", "xsd:base64Binary")]}
CLASS_ITEMS = {"ns__Data"}


def xml_name(identifier):
    return identifier.replace("__", ":").replace("_", "-")


class Schema:
    """What schema/pellix.gsoap.h declares, as the WSDL must describe it."""

    def __init__(self, text):
        text = re.sub(r"//[^\n]*", "", text)
        text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
        self.enums = {}  # name -> symbols in order
        for m in re.finditer(r"\benum\s+(\w+)\s*\{(.*?)\}\s*;", text, re.S):
            symbols = [s.split("=")[0].strip() for s in m.group(2).split(",") if s.strip()]
            self.enums[xml_name(m.group(1))] = [xml_name(s) for s in symbols]
        self.arrays = {}  # name -> (item type, count)
        self.records = {}  # name -> [(element, type)] in order
        for m in re.finditer(r"\bstruct\s+(\w+)\s*\{(.*?)\}\s*;", text, re.S):
            fields = [f.strip() for f in m.group(2).split(";") if f.strip()]
            self.records[xml_name(m.group(1))] = [self.member(f) for f in fields]
        self.classes = re.findall(r"\bclass\s+(\w+)\s*\{", text)
        self.operations = []  # (name, [(element, type)] of the request, result (element, type))
        for m in re.finditer(r"^int\s+(ns_\w+)\s*\((.*?)\)\s*;", text, re.S | re.M):
            params = [self.member(p) for p in m.group(2).split(",") if p.strip()]
            if not params:
                raise ValueError("%s: no result parameter" % m.group(1))
            self.operations.append((xml_name(m.group(1)), params[:-1], params[-1]))

    def member(self, declaration):
        """(name, XML type) of a field or parameter, arrays noted in self.arrays."""
        words = " ".join(declaration.split())
        m = re.fullmatch(r"(?:(struct|enum)\s+)?(unsigned \w+|\w+)\s*(\*?)\s*(\w+)((?:\[\d+\])*)",
                         words)
        if m is None:
            raise ValueError("cannot read the declaration %r" % declaration)
        keyword, base, _, name, dims = m.groups()
        if keyword is None and base in SCALARS:
            item = SCALARS[base]
        elif keyword is not None or base in CLASSES:
            item = xml_name(base)
        else:
            raise ValueError("%r: a type with no XML rule here: %s" % (declaration, base))
        counts = re.findall(r"\d+", dims)
        return name, self.array(item, counts) if counts else item

    def array(self, item, counts):
        named = "ArrayOf-" + item.replace(":", "-") + "-" + "-".join(counts)
        inner = self.array(item, counts[1:]) if len(counts) > 1 else item
        self.arrays[named] = (inner, counts[0])
        return named


def sequence(node):
    """[(name, type)] of the elements of a complexType's sequence."""
    found = node.find(XSD + "sequence")
    if found is None:
        return None
    return [(e.get("name"), e.get("type")) for e in found.findall(XSD + "element")]


class WsdlMatchesSchema(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(SCHEMA, encoding="utf-8") as f:
            cls.schema = Schema(f.read())
        root = ET.parse(WSDL).getroot()
        cls.types = root.find(WSDL_NS + "types").find(XSD + "schema")
        cls.root = root

    def test_every_class_has_a_rule(self):
        self.assertEqual(set(self.schema.classes), set(CLASSES) | CLASS_ITEMS)

    def test_enumerations(self):
        wsdl = {}
        for t in self.types.findall(XSD + "simpleType"):
            values = t.find(XSD + "restriction").findall(XSD + "enumeration")
            wsdl[t.get("name")] = [v.get("value") for v in values]
        self.assertEqual(wsdl, self.schema.enums)

    def test_records_arrays_and_classes(self):
        wsdl = {}
        for t in self.types.findall(XSD + "complexType"):
            wsdl[t.get("name")] = t
        expected = dict(self.schema.records)
        expected.update(CLASSES)
        for name, (item, count) in self.schema.arrays.items():
            expected[name] = [("item", item)]
        self.assertEqual(sorted(wsdl), sorted(expected), "the named complex types")
        for name, fields in expected.items():
            with self.subTest(type=name):
                self.assertEqual(sequence(wsdl[name]), fields)
        for name, (item, count) in self.schema.arrays.items():
            with self.subTest(array=name):
                element = wsdl[name].find(XSD + "sequence").find(XSD + "element")
                self.assertEqual(element.get("maxOccurs"), count)

    def test_operations_messages_and_elements(self):
        elements = {e.get("name"): e for e in self.types.findall(XSD + "element")}
        expected_elements = set()
        messages = {}
        for m in self.root.findall(WSDL_NS + "message"):
            parts = [(p.get("name"), p.get("element")) for p in m.findall(WSDL_NS + "part")]
            messages[m.get("name")] = parts
        expected_messages = {}
        port = self.root.find(WSDL_NS + "portType")
        operations = [(o.get("name"), o.find(WSDL_NS + "input").get("message"),
                       o.find(WSDL_NS + "output").get("message"))
                      for o in port.findall(WSDL_NS + "operation")]
        expected_operations = []
        for element, request, (result, result_type) in self.schema.operations:
            name = element.split("-", 1)[1]
            with self.subTest(operation=name):
                self.assertIn(element, elements)
                self.assertEqual(sequence(elements[element].find(XSD + "complexType")), request)
                if result_type == "xsd:boolean":
                    response = element + "Response"
                    self.assertIn(response, elements)
                    self.assertEqual(
                        sequence(elements[response].find(XSD + "complexType")),
                        [(result, "xsd:boolean")])
                else:
                    response = result_type
                    self.assertIn(response, elements)
                    self.assertEqual(elements[response].get("type"), result_type)
            expected_elements |= {element, response}
            expected_messages[name + "Request"] = [("parameters", element)]
            expected_messages[name + "Response"] = [("parameters", response)]
            expected_operations.append((name, "tns:%sRequest" % name, "tns:%sResponse" % name))
        self.assertEqual(sorted(elements), sorted(expected_elements), "the top-level elements")
        self.assertEqual(messages, expected_messages)
        self.assertEqual(operations, expected_operations, "the port type's operations, in order")
        binding = self.root.find(WSDL_NS + "binding")
        self.assertEqual([o.get("name") for o in binding.findall(WSDL_NS + "operation")],
                         [o[0] for o in expected_operations], "the binding's operations")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: wsdl_schema_test.py SCHEMA WSDL")
    SCHEMA, WSDL = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
