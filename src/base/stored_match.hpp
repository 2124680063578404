#pragma once

// A stored file or value compared with what a caller expected: not there at all, exactly the expected
// one, or something else. Callers name what each answer means for them (a conflict, a changed binding),
// so the rule reads where it is applied instead of as nested optional truth values.

namespace tolva::base {

enum class StoredMatch { Absent, Same, Different };

}  // namespace tolva::base
