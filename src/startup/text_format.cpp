/*
 * Expands a message format into a caller's buffer. Writer appends characters, clipping one byte
 * short of the buffer so that Finish can always terminate it. FormatText copies plain characters,
 * and at each recognised spec hands the next FormatArg to the Writer, which renders it by the
 * argument's own kind rather than by the spec letter.
 */
#include "startup/text_format.h"

namespace {

class Writer {
public:
    Writer(char* out, uint32_t size) : out_(out), size_(size) {}
    void Put(char c)
    {
        // Keeps the last byte free for Finish's terminator: a buffer of 4 takes 3 characters, and
        // later ones are dropped without error.
        if (at_ + 1 < size_)
            out_[at_++] = c;
    }
    void Put(const char* s)
    {
        for (; s && *s; ++s)
            Put(*s);
    }
    // Collects the digits lowest first, then emits them reversed. minDigits pads with leading
    // zeros, so (5, 2) gives "05".
    void PutUnsigned(uint64_t v, int minDigits = 1)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v || n < minDigits);
        while (n)
            Put(digits[--n]);
    }
    void PutNumber(int64_t v)
    {
        if (v < 0) {
            Put('-');
            // Negating in unsigned arithmetic also covers the most negative int64_t, which has no
            // positive counterpart.
            PutUnsigned(0 - static_cast<uint64_t>(v));
        } else {
            PutUnsigned(static_cast<uint64_t>(v));
        }
    }
    void PutFixed2(double v)
    {
        if (v < 0) {
            Put('-');
            v = -v;
        }
        // Rounds half up on the magnitude: 2.5 becomes 250.5, then 250, and prints "2.50".
        const auto hundredths = static_cast<uint64_t>(v * 100 + 0.5);
        PutUnsigned(hundredths / 100);
        Put('.');
        PutUnsigned(hundredths % 100, 2);
    }
    void PutArg(const FormatArg& a)
    {
        switch (a.kind) {
        case FormatArg::Text:
            Put(a.text);
            break;
        case FormatArg::Number:
            PutNumber(a.number);
            break;
        case FormatArg::Fixed2:
            PutFixed2(a.fixed);
            break;
        }
    }
    uint32_t Finish()
    {
        // With size 0 nothing was written and nothing is terminated. The answer is the length
        // written, not counting the terminator.
        if (size_)
            out_[at_] = '\0';
        return at_;
    }

private:
    char* out_;
    uint32_t size_;
    uint32_t at_ = 0;
};

bool StartsWith(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        if (*text != *prefix)
            return false;
    }
    return true;
}

}

uint32_t FormatText(char* out, uint32_t size, const char* format, const FormatArg* args, uint32_t count)
{
    Writer w(out, size);
    uint32_t next = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            w.Put(*p);
            continue;
        }
        const char* spec = p + 1;
        uint32_t skip = 0;
        if (StartsWith(spec, "%")) {
            w.Put('%');
            skip = 1;
        } else if (StartsWith(spec, "s") || StartsWith(spec, "d")) {
            skip = 1;
        } else if (StartsWith(spec, ".2f")) {
            skip = 3;
        } else {
            // An unknown spec writes only the '%'. The loop's ++p then copies the following
            // character as plain text, so "%x" stands as it is.
            w.Put('%');
            continue;
        }
        // "%%" takes no argument. Once the arguments run out, further specs produce nothing.
        if (*spec != '%' && next < count)
            w.PutArg(args[next++]);
        p += skip;
    }
    return w.Finish();
}
