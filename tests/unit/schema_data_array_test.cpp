// The uploaded-file list's own members: resize in a context and on the heap.
#include <gtest/gtest.h>

#include "soapH.h"

TEST(DataArray, ResizeReplacesTheItemsInTheContextOrOnTheHeap) {
    struct soap* soap = soap_new();
    for (struct soap* owner : {soap, static_cast<struct soap*>(nullptr)}) {
        arrayOfData files;
        files.soap = owner;
        files.resize(3);
        ASSERT_EQ(files.size(), 3);
        ASSERT_NE(files.__ptr, nullptr);
        EXPECT_EQ(files[2].__ptr, nullptr);
        EXPECT_EQ(files[2].__size, 0);
        files[1].__size = 7;
        files.resize(2);
        EXPECT_EQ(files.size(), 2);
        EXPECT_EQ(files[1].__size, 0);
        files.resize(0);
        EXPECT_EQ(files.__ptr, nullptr);
        EXPECT_EQ(files.size(), 0);
    }
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}
