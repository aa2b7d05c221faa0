// Boost.URL compiled into this unit (its parser is not header-only); the
// only file that includes its sources.
#include <boost/url/src.hpp>
