// Structured, leveled logging: text lines on standard output with time, level, target,
// message and named fields, filtered by directives such as "veloran=info,veloran::peer=debug".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/error.h"

namespace common::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// One named field, already rendered.
struct Field {
    std::string name;
    std::string value;

    Field(std::string n, std::string_view v);
    Field(std::string n, const char* v);
    Field(std::string n, const std::string& v);
    Field(std::string n, const std::optional<std::string>& v);
    Field(std::string n, bool v);
    Field(std::string n, std::int64_t v);
    Field(std::string n, std::uint64_t v);
    Field(std::string n, int v);
    Field(std::string n, unsigned v);
    Field(std::string n, double v);
    Field(std::string n, const Error& e);
};

class Filter {
public:
    // Parses "target=level" and "level" directives, comma-separated. nullopt when not parseable.
    static std::optional<Filter> parse(std::string_view directives);
    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        Level level;
    };
    std::vector<Directive> directives_;
};

// Installs the logger: the filter from the environment variable `env_var` when it is set and
// parses, else `fallback` (e.g. "veloran=info").
void install(const char* env_var, std::string_view fallback);
// For tests: set the filter directly.
void set_filter(const Filter& f);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, t, m, f); }

}  // namespace common::log
