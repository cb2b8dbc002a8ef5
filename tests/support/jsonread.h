/*
 * A small JSON reader for the tests that read a tool's --json output: the
 * whole text is parsed (objects, arrays, strings, numbers, true, false,
 * null), so output that is not JSON fails the test instead of passing a
 * substring search.
 *
 * jsonread::parse(text, &v) is false, with where it stopped in *error,
 * when the text is not one JSON value (surrounding white space aside).
 * Numbers are kept as text and read with num(); a missing member reads
 * as the null value, so chains such as v["a"]["b"].num() never throw.
 */
#pragma once
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace jsonread {

struct value {
    enum kind_t { NUL, BOOL, NUM, STR, ARR, OBJ } kind = NUL;
    bool b = false;
    std::string text; /* a number's digits, or a string's characters */
    std::vector<value> items;
    std::map<std::string, value> members;

    bool is(kind_t k) const { return kind == k; }
    /* A member of an object; the null value otherwise. */
    const value &operator[](const std::string &name) const
    {
        static const value none;
        auto it = members.find(name);
        return kind == OBJ && it != members.end() ? it->second : none;
    }
    bool has(const std::string &name) const { return kind == OBJ && members.count(name) != 0; }
    /* A number's value; -1 for anything else, which no figure the tests
     * read can be. */
    long long num() const { return kind == NUM ? std::strtoll(text.c_str(), nullptr, 10) : -1; }
};

class reader {
public:
    explicit reader(const std::string &s) : s_(s) {}
    bool whole(value *v, std::string *error)
    {
        bool ok = one(v, 0);
        space();
        if (ok && i_ != s_.size())
            ok = fail("text after the value");
        if (!ok && error)
            *error = why_ + " at offset " + std::to_string(i_);
        return ok;
    }

private:
    void space()
    {
        while (i_ < s_.size() && std::isspace((unsigned char)s_[i_]))
            i_++;
    }
    bool fail(const char *why)
    {
        why_ = why;
        return false;
    }
    bool word(const char *w)
    {
        size_t n = std::char_traits<char>::length(w);
        if (s_.compare(i_, n, w) != 0)
            return fail("an unknown word");
        i_ += n;
        return true;
    }
    bool string(std::string *out)
    {
        if (s_[i_] != '"')
            return fail("a string expected");
        for (i_++; i_ < s_.size(); i_++) {
            char c = s_[i_];
            if (c == '"') {
                i_++;
                return true;
            }
            if ((unsigned char)c < 0x20)
                return fail("a control character in a string");
            if (c == '\\') {
                if (++i_ >= s_.size())
                    break;
                char e = s_[i_];
                if (e == 'u') {
                    if (i_ + 4 >= s_.size())
                        break;
                    out->push_back((char)std::strtol(s_.substr(i_ + 1, 4).c_str(), nullptr, 16));
                    i_ += 4;
                    continue;
                }
                const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
                const char *at = std::char_traits<char>::find(from, 8, e);
                if (!at)
                    return fail("a bad escape");
                out->push_back(to[at - from]);
                continue;
            }
            out->push_back(c);
        }
        return fail("an unended string");
    }
    bool number(value *v)
    {
        size_t start = i_;
        if (s_[i_] == '-')
            i_++;
        size_t digits = i_;
        while (i_ < s_.size() && (std::isdigit((unsigned char)s_[i_]) || std::strchr(".eE+-", s_[i_])))
            i_++;
        if (i_ == digits)
            return fail("a number expected");
        v->kind = value::NUM;
        v->text = s_.substr(start, i_ - start);
        return true;
    }
    /* The items of an object or array from its opening character on, each
     * read by item(), separated by commas, up to close. */
    template <class Item> bool list(char close, Item item)
    {
        i_++;
        space();
        if (i_ < s_.size() && s_[i_] == close)
            return i_++, true;
        for (;;) {
            if (!item())
                return false;
            space();
            if (i_ < s_.size() && s_[i_] == ',') {
                i_++;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == close)
                return i_++, true;
            return fail(close == '}' ? "',' or '}' expected" : "',' or ']' expected");
        }
    }
    bool one(value *v, int depth)
    {
        space();
        if (depth > 64)
            return fail("nested too deeply");
        if (i_ >= s_.size())
            return fail("a value expected");
        char c = s_[i_];
        if (c == '{') {
            v->kind = value::OBJ;
            return list('}', [&] {
                std::string name;
                space();
                if (i_ >= s_.size() || !string(&name))
                    return fail("a member name expected");
                space();
                if (i_ >= s_.size() || s_[i_] != ':')
                    return fail("':' expected");
                i_++;
                if (v->members.count(name))
                    return fail("a member named twice");
                return one(&v->members[name], depth + 1);
            });
        }
        if (c == '[') {
            v->kind = value::ARR;
            return list(']', [&] {
                v->items.emplace_back();
                return one(&v->items.back(), depth + 1);
            });
        }
        if (c == '"') {
            v->kind = value::STR;
            return string(&v->text);
        }
        if (c == 't' || c == 'f') {
            v->kind = value::BOOL;
            v->b = c == 't';
            return word(v->b ? "true" : "false");
        }
        if (c == 'n')
            return word("null");
        return number(v);
    }

    const std::string &s_;
    size_t i_ = 0;
    std::string why_;
};

inline bool parse(const std::string &text, value *v, std::string *error = nullptr)
{
    *v = value();
    return reader(text).whole(v, error);
}

} // namespace jsonread
