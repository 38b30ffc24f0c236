// The reader and writer of the encodings the program frames and writes itself.
#include <gtest/gtest.h>

#include <string>

#include "crypto/der.h"
#include "fixtures.h"

namespace pfx {
namespace {

struct HeaderCase {
    const char* name;
    std::string bytes;
    bool readable;
    unsigned char identifier;
    std::size_t size;
    std::optional<std::size_t> length;
    bool minimal;
};

void PrintTo(const HeaderCase& header, std::ostream* os)
{
    *os << header.name;
}

class ReadsHeaders : public testing::TestWithParam<HeaderCase> {};

TEST_P(ReadsHeaders, AsBerAllowsAndTellsDerFromIt)
{
    const HeaderCase& expected = GetParam();
    const std::optional<der::Header> header = der::read_header(test::as_bytes(expected.bytes));
    ASSERT_EQ(header.has_value(), expected.readable);
    if (!header)
        return;
    EXPECT_EQ(header->identifier(), expected.identifier);
    EXPECT_EQ(header->size, expected.size);
    EXPECT_EQ(header->length, expected.length);
    if (header->length) {
        EXPECT_EQ(der::minimal_length(*header), expected.minimal);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ReadsHeaders,
    testing::Values(
        HeaderCase{"short_form", std::string("\x30\x03\x02\x01\x00", 5), true, 0x30, 2, 3, true},
        HeaderCase{"long_form", "\x04\x81\x80" + std::string(128, 'x'), true, 0x04, 3, 128, true},
        // BER: a long form where the short one would do, and leading zero octets.
        HeaderCase{"long_form_not_minimal", std::string("\x04\x81\x01x", 4), true, 0x04, 3, 1, false},
        HeaderCase{"leading_zero_octet", std::string("\x04\x82\x00\x01x", 5), true, 0x04, 4, 1, false},
        HeaderCase{"indefinite_constructed", std::string("\x30\x80\x00\x00", 4), true, 0x30, 2, std::nullopt, false},
        HeaderCase{"indefinite_primitive", std::string("\x04\x80\x00\x00", 4), false, 0, 0, std::nullopt, false},
        HeaderCase{"length_past_the_end", std::string("\x04\x05xx", 4), false, 0, 0, std::nullopt, false},
        HeaderCase{"reserved_length_octet", std::string("\x04\xFF", 2), false, 0, 0, std::nullopt, false},
        HeaderCase{"high_tag_number", std::string("\x9F\x81\x00\x01x", 5), true, 0xFF, 4, 1, true},
        HeaderCase{"empty", std::string(), false, 0, 0, std::nullopt, false}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });
// clang-format on

// What the cursor takes in DER (its default) and in BER's definite forms; neither takes the indefinite length,
// which only read_header reads.
struct FormCase {
    const char* name;
    std::string bytes;
    bool der;
    bool ber;
};

void PrintTo(const FormCase& form, std::ostream* os)
{
    *os << form.name;
}

class TakesForms : public testing::TestWithParam<FormCase> {};

TEST_P(TakesForms, DerByDefaultBerWhenAsked)
{
    const FormCase& expected = GetParam();
    const der::Bytes bytes = test::as_bytes(expected.bytes);
    for (const der::Form form : {der::Form::der, der::Form::ber}) {
        const bool takes = form == der::Form::der ? expected.der : expected.ber;
        der::Cursor cursor(bytes, form);
        EXPECT_EQ(cursor.peek().has_value(), takes) << (form == der::Form::der ? "der" : "ber");
        EXPECT_EQ(cursor.skip(), takes);
        // Taken whole, or not moved at all.
        EXPECT_EQ(cursor.rest().size(), takes ? 0u : bytes.size());
    }
    const std::optional<der::Header> header = der::read_header(bytes);
    EXPECT_EQ(header && der::in_der_form(*header), expected.der);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, TakesForms,
    testing::Values(
        FormCase{"short_length", std::string("\x02\x01\x05", 3), true, true},
        FormCase{"long_length", "\x04\x81\x80" + std::string(128, 'x'), true, true},
        FormCase{"long_form_for_a_short_length", std::string("\x04\x81\x01x", 4), false, true},
        FormCase{"long_form_for_length_zero", std::string("\x04\x81\x00", 3), false, true},
        FormCase{"leading_zero_length_octet", std::string("\x04\x82\x00\x80", 4) + std::string(128, 'x'), false, true},
        FormCase{"small_tag_in_high_form", std::string("\x1F\x02\x01\x05", 4), false, true},
        FormCase{"tag_31_in_high_form", std::string("\x9F\x1F\x01x", 4), true, true},
        FormCase{"high_tag_with_a_leading_zero_digit", std::string("\x9F\x80\x1F\x01x", 5), false, true},
        FormCase{"indefinite_length", std::string("\x30\x80\x02\x01\x05\x00\x00", 7), false, false}),
    [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(DerCursor, TakesElementsInOrderAndStaysWhereAStepFails)
{
    // SEQUENCE { [0] { INTEGER 2 }, INTEGER 0x0080, OCTET STRING "ab" }
    const std::string der("\x30\x0D\xA0\x03\x02\x01\x02\x02\x02\x00\x80\x04\x02"
                          "ab",
                          15);
    der::Cursor outer(test::as_bytes(der));
    const auto fields = outer.take(der::sequence);
    ASSERT_TRUE(fields);
    EXPECT_TRUE(outer.empty());
    der::Cursor cursor(*fields);
    EXPECT_FALSE(cursor.take(der::integer));  // the next element is [0]: nothing moves
    EXPECT_TRUE(cursor.skip_optional(der::context(0)));
    EXPECT_TRUE(cursor.skip_optional(der::context(1)));  // absent: fine
    const auto integer = cursor.take(der::integer);
    ASSERT_TRUE(integer);
    EXPECT_EQ(der::integer_bits(*integer), 8);
    EXPECT_EQ(cursor.peek(), der::octet_string);
    const auto whole = cursor.take_whole(der::octet_string);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 4u);
    EXPECT_TRUE(cursor.empty());
    EXPECT_EQ(der::sequence_integer_bits(test::as_bytes(std::string("\x30\x06\x02\x01\x05\x02\x01\x7F", 8)), 1,
                                         der::Form::der),
              7);
    EXPECT_EQ(der::sequence_integer_bits(test::as_bytes(std::string("\x30\x03\x02\x01\x05", 5)), 1, der::Form::der),
              -1);
}

TEST(DerWriter, WritesTheShortestLengthAndReadsBackWhatItWrote)
{
    for (const std::size_t length : {0U, 1U, 127U, 128U, 255U, 256U, 65535U, 65536U}) {
        const std::vector<unsigned char> contents(length, 0x5A);
        const std::vector<unsigned char> element = der::element(der::octet_string, der::bytes_of(contents));
        EXPECT_EQ(element.size(), der::header_size(length) + length) << length;
        const std::optional<der::Header> header = der::read_header(der::bytes_of(element));
        ASSERT_TRUE(header) << length;
        EXPECT_EQ(header->length, length);
        EXPECT_TRUE(der::minimal_length(*header)) << length;
    }
}

}  // namespace
}  // namespace pfx
