// Option values that several variant callers take. Each such option has one range in one table,
// so that a value means the same to every caller that reads it (a mapping quality is 0..255
// whichever caller gets it) and a value one caller refuses is refused by all of them. A value
// that is not wholly a number of its option's range throws std::invalid_argument
// "<caller>: invalid <option> <value>" before any output exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An integer option of the shared table; std::logic_error for a name the table lacks.
int32_t callerIntOption(std::string_view caller, std::string_view option, const char* value);
// The same check for readers that word their own message: false when the value is bad.
bool callerIntValue(std::string_view option, const char* value, int32_t& out);
// What callerIntValue allows of `option`, as a refusal of `value` words it ("an integer from 0
// to 255").
std::string callerIntRange(std::string_view option, const char* value);
// A real option of the shared table (always finite); std::logic_error for an unknown name.
double callerRealOption(std::string_view caller, std::string_view option, const char* value);

// The k-mer size list of the assembling callers: comma-separated sizes, each a decimal number
// (leading zeros do not make it octal), a trailing comma ending the list. A text that begins with
// '+' appends to `sizes`, any other replaces them. False, leaving `sizes` alone, when a piece
// is empty or malformed, when a size is one the assembler cannot use, or when the list would
// be empty.
bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes);

// "none", "hostile", "aggressive" or "conservative" in any case: 0 to 3; -1 for anything else.
int parsePcrIndelModel(const char* text);

// How a part's record holds a caller's setting whose row gives it no kind or shows no default
// (partrecord::ValueAsTaken): nullopt when the run takes `text` as the setting's value when left
// out, `unset`; otherwise the value in one form for every spelling of it (a number by its value,
// partrecord::numberText); `text` as given when it is no value of the setting, which the caller
// refuses. A single-precision setting is compared as the run keeps it.
std::optional<std::string> intValueAsTaken(const std::string& text, int64_t unset);
std::optional<std::string> realValueAsTaken(const std::string& text, double unset);
std::optional<std::string> floatValueAsTaken(const std::string& text, float unset);
// A k-mer size list (parseKmerSizes): nullopt when it gives the sizes `unset`, else the sizes it
// gives, "10,25,30" whether written so, as "+30" or as "010,25,30". With `asSet`, for a caller
// whose records do not depend on the order in which the sizes are tried nor on a size given
// twice, the sizes are taken in ascending order and once each: "30,25,10" is "10,25,30".
std::optional<std::string> kmerSizesAsTaken(const std::string& text, const std::vector<int32_t>& unset,
                                            bool asSet = false);
// An annotation list (--annotation, every use adding to it: names to add, "!NAME" to remove,
// "none" to drop every one before it) as the caller takes it: the run keeps a set of names, so
// only the last word on each name after the last "none" counts, in any order and given any
// number of times: "!MQ,!DP", "!DP,!MQ,!DP" and "!DP" then "!MQ" are all "!DP,!MQ". nullopt for
// a list that says nothing.
std::optional<std::string> annotationsAsTaken(const std::string& text);
// An fg_* option of the feature-graph assembler: nullopt when the settings it gives are the
// assembler's defaults, else its number in one form.
std::optional<std::string> featureGraphValueAsTaken(const std::string& option, const std::string& text);
