// The figures of a benchmark in a form a script reads (scripts/bench puts
// them into one table). With `--summary FILE` on its command line a
// benchmark appends one line per figure to FILE, beside its own output:
//
//   name <TAB> figure <TAB> unit <TAB> floor or peer <TAB> floor value <TAB> ratio <TAB> goal
//
// Every figure is lower-is-better and the ratio is figure / floor; goal is
// the largest ratio that meets the figure's goal, empty where there is none.
// A figure without a floor or peer leaves those columns and the ratio empty;
// a figure that could not be measured (negative, not finite) leaves its
// value empty too. Without the option nothing is written.
#pragma once

#include <string>

namespace bench {

class Summary {
public:
    // Takes `--summary FILE` (or `--summary=FILE`) out of argv, so that the
    // program parses the rest as before. A file that cannot be opened, or a
    // missing file name, ends the program with exit status 2.
    Summary(int& argc, char** argv);
    ~Summary();
    Summary(const Summary&) = delete;
    Summary& operator=(const Summary&) = delete;

    bool enabled() const { return fd >= 0; }

    // A figure beside its floor or peer; goal 0: none.
    void figure(const std::string& name, double value, const std::string& unit, const std::string& floorName,
                double floorValue, double goal = 0);
    // A figure with nothing to compare it with.
    void figure(const std::string& name, double value, const std::string& unit);

private:
    int fd = -1;
};

} // namespace bench
