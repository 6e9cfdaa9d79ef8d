// The members of the uploaded-file list that the stub compiler leaves to the program.
#include "soapH.h"

void arrayOfData::resize(int n) {
    if (__ptr != nullptr) {
        if (soap != nullptr) {
            soap_delete(soap, __ptr);
        } else {
            delete[] __ptr;
        }
    }
    __size = n;
    if (n <= 0) {
        __ptr = nullptr;
        return;
    }
    __ptr = soap != nullptr ? soap_new_ns__Data(soap, n) : new ns__Data[n];
}

ns__Data& arrayOfData::operator[](int i) const {
    return __ptr[i];
}

int arrayOfData::size() const {
    return __size;
}
