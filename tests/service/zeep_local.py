"""What every zeep-driven test needs to talk to the server without the network."""
import zeep
from zeep.plugins import Plugin

XSI_TYPE = "{http://www.w3.org/2001/XMLSchema-instance}type"


class LocalOnlyTransport(zeep.Transport):
    """Loads the WSDL from disk and never fetches a document from the network."""

    def load(self, url):
        if "://" in url and not url.startswith("file://"):
            raise RuntimeError("the test fetches nothing from the network: " + url)
        return super().load(url)


class LiteralArrays(Plugin):
    """Reads the SOAP-encoded array marks as a literal client does: the items are the array."""

    def ingress(self, envelope, http_headers, operation):
        for element in envelope.iter():
            if element.get(XSI_TYPE, "").endswith(":Array"):
                del element.attrib[XSI_TYPE]
        return envelope, http_headers
