#include "crypto/secret_bytes.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace pfx {
namespace {

// adopt takes a buffer over whether or not it has room for the NUL that follows the bytes; where it has none the
// bytes move to one that has, and the buffer they were in is let go (wiped first), not left to its owner.
TEST(SecretBytes, AdoptKeepsTheBytesAndTheNulWithOrWithoutRoom)
{
    for (const bool room : {false, true}) {
        std::vector<unsigned char> bytes{'k', 'e', 'y'};
        bytes.shrink_to_fit();
        if (room)
            bytes.reserve(8);
        const SecretBytes adopted = SecretBytes::adopt(std::move(bytes));
        EXPECT_EQ(adopted.view(), "key") << room;
        EXPECT_EQ(adopted.data()[adopted.size()], '\0') << room;
        if (!room) {
            EXPECT_EQ(bytes.capacity(), 0U);
        }
    }
    const std::vector<unsigned char> source{0x00, 0xFF, 0x10};
    const SecretBytes copy = SecretBytes::copy_of(source);
    EXPECT_EQ(std::vector<unsigned char>(copy.bytes().begin(), copy.bytes().end()), source);
    EXPECT_EQ(copy.data()[copy.size()], '\0');
}

}  // namespace
}  // namespace pfx
