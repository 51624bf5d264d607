// A cursor over command-line arguments for the subcommands of qbpack.
#pragma once

#include <string>
#include <vector>

class Arguments {
public:
    explicit Arguments(std::vector<std::string> args) : args_(std::move(args)) {}

    bool done() const { return next_ >= args_.size(); }
    const std::string& peek() const { return args_[next_]; }
    std::string take() { return args_[next_++]; }

    // The value of `option` (given as "--opt VALUE" or "--opt=VALUE"); a
    // usage error when it is missing.
    std::string value(const std::string& option, const std::string& inlineValue, bool hasInline);

private:
    std::vector<std::string> args_;
    size_t next_ = 0;
};

// Splits "--name=value" into name and value.
bool SplitInlineValue(const std::string& arg, std::string* name, std::string* value);

// Parses a decimal number in [low, high]; a usage error naming `what` otherwise.
long ParseNumber(const std::string& text, long low, long high, const std::string& what);
