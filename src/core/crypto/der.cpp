#include "crypto/der.h"

namespace pfx::der {

namespace {
constexpr unsigned char sequence_identifier = sequence;
}  // namespace

std::optional<Header> read_header(Bytes bytes)
{
    Header header;
    std::size_t at = 0;
    if (bytes.empty())
        return std::nullopt;
    const unsigned char first = bytes[at++];
    header.tag_class = static_cast<unsigned char>(first & 0xC0);
    header.constructed = (first & 0x20) != 0;
    header.number = first & 0x1F;
    if (header.number == 0x1F) {
        // High tag numbers: base-128 digits, the last without its top bit. OpenSSL takes up to 31 bits.
        header.number = 0;
        for (;;) {
            if (at == bytes.size() || header.number > (0x7FFFFFFFU >> 7))
                return std::nullopt;
            const unsigned char digit = bytes[at++];
            header.number = header.number << 7 | (digit & 0x7F);
            if ((digit & 0x80) == 0)
                break;
        }
    }
    if (at == bytes.size())
        return std::nullopt;
    header.identifier_size = at;
    const unsigned char length = bytes[at++];
    if (length == 0x80) {
        if (!header.constructed)
            return std::nullopt;
        header.size = at;
        return header;
    }
    std::size_t value = length;
    if (length > 0x80) {
        const std::size_t octets = length & 0x7F;
        // 0xFF is reserved; more than eight octets cannot be a length this program meets.
        if (length == 0xFF || octets > 8)
            return std::nullopt;
        value = 0;
        for (std::size_t index = 0; index < octets; ++index) {
            if (at == bytes.size() || value > (SIZE_MAX >> 8))
                return std::nullopt;
            value = value << 8 | bytes[at++];
        }
    }
    header.size = at;
    if (value > bytes.size() - at)
        return std::nullopt;
    header.length = value;
    return header;
}

bool at_end_of_contents(Bytes bytes)
{
    return bytes.size() >= 2 && bytes[0] == 0 && bytes[1] == 0;
}

bool minimal_length(const Header& header)
{
    if (!header.length)
        return false;
    // header_size() counts one identifier octet and the length octets.
    return header.size - header.identifier_size == header_size(*header.length) - 1;
}

bool in_der_form(const Header& header)
{
    if (!minimal_length(header))
        return false;
    if (header.identifier_size == 1)
        return true;  // a tag number of 30 or less: the one-octet form is the only one there is
    std::size_t digits = 1;
    for (std::uint32_t rest = header.number >> 7; rest > 0; rest >>= 7)
        ++digits;
    return header.number > 30 && header.identifier_size == 1 + digits;
}

std::optional<std::pair<Header, Bytes>> Cursor::next() const
{
    const std::optional<Header> header = read_header(rest_);
    if (!header || !header->length || (form_ == Form::der && !in_der_form(*header)))
        return std::nullopt;
    return std::pair{*header, rest_.subspan(header->size, *header->length)};
}

std::optional<unsigned char> Cursor::peek() const
{
    const auto element = next();
    if (!element)
        return std::nullopt;
    return element->first.identifier();
}

std::optional<Bytes> Cursor::take(unsigned char identifier)
{
    const auto element = next();
    if (!element || element->first.identifier() != identifier)
        return std::nullopt;
    rest_ = rest_.subspan(element->first.size + element->second.size());
    return element->second;
}

std::optional<Bytes> Cursor::take_whole(unsigned char identifier)
{
    const auto element = next();
    if (!element || element->first.identifier() != identifier)
        return std::nullopt;
    const Bytes whole = rest_.first(element->first.size + element->second.size());
    rest_ = rest_.subspan(whole.size());
    return whole;
}

bool Cursor::skip()
{
    const auto element = next();
    if (!element)
        return false;
    rest_ = rest_.subspan(element->first.size + element->second.size());
    return true;
}

bool Cursor::skip_optional(unsigned char identifier)
{
    return peek() != identifier || skip();
}

int integer_bits(Bytes contents)
{
    if (contents.empty() || (contents[0] & 0x80) != 0)
        return -1;
    while (!contents.empty() && contents[0] == 0)
        contents = contents.subspan(1);
    if (contents.empty())
        return 0;
    if (contents.size() > static_cast<std::size_t>(INT32_MAX / 8))
        return INT32_MAX;
    int bits = static_cast<int>(contents.size()) * 8;
    for (unsigned char top = contents[0]; (top & 0x80) == 0; top = static_cast<unsigned char>(top << 1))
        --bits;
    return bits;
}

int sequence_integer_bits(Bytes sequence, std::size_t skip, Form form)
{
    Cursor outer(sequence, form);
    const std::optional<Bytes> contents = outer.take(sequence_identifier);
    if (!contents)
        return -1;
    Cursor inner(*contents, form);
    for (std::size_t index = 0; index < skip; ++index) {
        if (!inner.take(integer))
            return -1;
    }
    const std::optional<Bytes> value = inner.take(integer);
    return value ? integer_bits(*value) : -1;
}

std::size_t header_size(std::size_t length)
{
    std::size_t size = 2;
    if (length >= 0x80) {
        for (std::size_t rest = length; rest > 0; rest >>= 8)
            ++size;
    }
    return size;
}

void append_header(std::vector<unsigned char>& out, unsigned char identifier, std::size_t length)
{
    out.push_back(identifier);
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    const std::size_t octets = header_size(length) - 2;
    out.push_back(static_cast<unsigned char>(0x80 | octets));
    for (std::size_t index = octets; index > 0; --index)
        out.push_back(static_cast<unsigned char>(length >> (8 * (index - 1))));
}

void append(std::vector<unsigned char>& out, unsigned char identifier, Bytes contents)
{
    append_header(out, identifier, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
}

std::vector<unsigned char> element(unsigned char identifier, Bytes contents)
{
    std::vector<unsigned char> out;
    out.reserve(header_size(contents.size()) + contents.size());
    append(out, identifier, contents);
    return out;
}

}  // namespace pfx::der
