// Log lines kept as data (tables of texts that a caller hands to a shared
// piece) checked where they are made, for the logger of kestal_syslog.h.
#pragma once

// The printf format of one log line, checked where it is made: its
// conversions are `Conversions` in order ("%%" aside, no flags or widths),
// except that it may leave out the last `Omittable` of them (printf ignores
// the arguments left over). Made in a constant expression, a text whose
// conversions differ does not compile, so a line set in the wrong field
// shows at build time, which -Wformat cannot do for a text kept as data.
template <int Omittable, char... Conversions>
class LogFormat {
public:
    constexpr LogFormat() = default;
    constexpr LogFormat(const char *text)
        : text_(checked(text))
    {
    }
    constexpr const char *text() const { return text_; }
    constexpr bool isSet() const { return text_ != nullptr; }

private:
    static constexpr const char *checked(const char *text)
    {
        constexpr char expected[] = {Conversions..., '\0'};
        constexpr int count = sizeof...(Conversions);
        int next = 0;
        for (const char *c = text; *c; ++c) {
            if (*c != '%')
                continue;
            ++c;
            if (*c == '%')
                continue;
            if (next == count || *c != expected[next])
                throw "a conversion that the line's arguments do not match";
            ++next;
        }
        if (next < count - Omittable)
            throw "a conversion missing for the line's arguments";
        return text;
    }

    const char *text_ = nullptr;
};
