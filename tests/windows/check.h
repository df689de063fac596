// A small test harness for the Windows test programs (no GoogleTest build for mingw here).
// TEST_CASE(name) registers a case; CHECK and CHECK_EQ record failures and go on; REQUIRE
// ends the case. run_cases(argc, argv) runs the case named on the command line, or all.
// DRIVEN_CASE(name) runs only when named: a case that a script drives from outside.
#pragma once

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace check {

// One registered case. only_when_named is set only by DRIVEN_CASE.
struct Case {
    const char* name;
    void (*fn)();
    bool only_when_named;
};

// A function-local static, so registrars running during static initialization in any translation
// unit find the vector already built.
inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

// A running total over all cases; run_cases compares it before and after each case to judge that
// case.
inline int& failures() {
    static int n = 0;
    return n;
}

// Thrown by REQUIRE after the failure has been recorded. run_cases catches it and moves on to the
// next case.
struct Abort {};

struct Registrar {
    Registrar(const char* name, void (*fn)(), bool only_when_named = false) {
        cases().push_back({name, fn, only_when_named});
    }
};

// Flushing makes the message appear even if the program dies soon after.
inline void fail(const char* file, int line, const std::string& what) {
    ++failures();
    std::fprintf(stderr, "%s:%d: FAILED: %s\n", file, line, what.c_str());
    std::fflush(stderr);
}

// The requires-expression picks operator<< when the type has one and a placeholder otherwise, so
// CHECK_EQ builds for any type that has ==.
template <class T>
std::string show(const T& v) {
    std::ostringstream os;
    if constexpr (requires { os << v; }) {
        os << v;
    } else {
        os << "(value)";
    }
    return os.str();
}

inline int run_cases(int argc, char** argv) {
    int passed = 0, failed = 0;
    for (const Case& c : cases()) {
        // With an argument, only the case of exactly that name runs, driven cases included.
        // Without one, every case runs except the driven ones.
        if (argc > 1 ? std::strcmp(argv[1], c.name) != 0 : c.only_when_named) continue;
        int before = failures();
        std::printf("[ RUN  ] %s\n", c.name);
        std::fflush(stdout);
        try {
            c.fn();
        } catch (const Abort&) {
        } catch (const std::exception& e) {
            // Only std::exception is caught here; anything else thrown leaves run_cases.
            fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
        }
        bool ok = failures() == before;
        std::printf("[ %s ] %s\n", ok ? " OK " : "FAIL", c.name);
        ++(ok ? passed : failed);
    }
    // Returns 2 when nothing ran, for example a misspelt case name, 1 when any case failed, and 0
    // otherwise.
    if (passed + failed == 0) {
        std::fprintf(stderr, "no test case named %s\n", argc > 1 ? argv[1] : "(any)");
        return 2;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}

}  // namespace check

// Declares the function, registers it at static initialization, then opens its definition. Both
// names are static, so each file keeps its own.
#define TEST_CASE(name)                                            \
    static void name();                                            \
    static const check::Registrar name##_registrar(#name, &name);  \
    static void name()

#define DRIVEN_CASE(name)                                               \
    static void name();                                                 \
    static const check::Registrar name##_registrar(#name, &name, true); \
    static void name()

// An expression, so it can appear anywhere a void expression fits. A failure is recorded and the
// case goes on.
#define CHECK(cond) \
    ((cond) ? void() : check::fail(__FILE__, __LINE__, #cond))

// Binds each side to a const reference, so each argument is evaluated once and temporaries live
// through the comparison and the message.
#define CHECK_EQ(a, b)                                                                              \
    do {                                                                                            \
        const auto& check_a_ = (a);                                                                 \
        const auto& check_b_ = (b);                                                                 \
        if (!(check_a_ == check_b_))                                                                \
            check::fail(__FILE__, __LINE__,                                                         \
                        std::string(#a " == " #b ": ") + check::show(check_a_) + " vs " + check::show(check_b_)); \
    } while (0)

// Records the failure, then throws Abort to end the current case.
#define REQUIRE(cond)                                        \
    do {                                                     \
        if (!(cond)) {                                       \
            check::fail(__FILE__, __LINE__, #cond);          \
            throw check::Abort{};                            \
        }                                                    \
    } while (0)
