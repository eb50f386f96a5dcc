// LispEnv's exclusive use, observed through an embedded interpreter: a call made while another
// holds the object (as a nested call could) is refused, and the object serves again once free.
#include <gtest/gtest.h>

#include "quorvane_py/frame/module.h"
#include "quorvane_py/lisp/lisp_env_class.h"
#include "quorvane_py/submodules.h"
#include "quorvane_py/testing/interpreter.h"

namespace quorvane_py::lisp {
namespace lisp_lisp_env_class_test {

using testing::eval;
using testing::outcome;

TEST(LispEnvClassTest, OneCallAtATime) {
  Ref root = module_new("quorvane_rs");
  lisp_module_init(root.get());
  testing::set_global("lisp", PyObject_GetAttrString(root.get(), "lisp"));
  Ref env = Ref::steal(eval("lisp.LispEnv()"));
  testing::set_global("env", env.get());
  {
    auto held = PyLispEnv::borrow_mut(env.get());
    for (const char* call : {"env.eval('A')", "env.eval_full('A')", "env.parse_display('A')"})
      EXPECT_EQ(outcome(call), "RuntimeError: Already borrowed") << call;
    EXPECT_EQ(outcome("env.model()"), "RuntimeError: Already mutably borrowed");
  }
  {
    auto shared = PyLispEnv::borrow(env.get());
    EXPECT_EQ(outcome("env.eval('A')"), "RuntimeError: Already borrowed");
    EXPECT_EQ(outcome("env.model()"), "1");
  }
  EXPECT_EQ(outcome("env.eval('(CAR (QUOTE (A B)))')"), "A");
}

}  // namespace lisp_lisp_env_class_test
}  // namespace quorvane_py::lisp
