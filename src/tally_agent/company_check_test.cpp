#include "tally_agent/company_check.h"

#include "tally_connector/tally_envelopes.h"
#include "tally_sim/tally_sim.h"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using tally_sim::Fault;
using tally_sim::RequestKind;

class CompanyCheckTest : public testing::Test {
 protected:
  void SetUp() override { sim.start(); }
  tally_connector::TallyGateway gateway(const std::string& company) {
    auto g = tally_connector::make_gateway(sim.url(), company);
    g.company_check_timeout = 1;
    return g;
  }
  tally_sim::TallySim sim{tally_sim::sample_dataset()};
};

TEST_F(CompanyCheckTest, FindsNamesWithEscapedCharacters) {
  sim.set_open_companies({"Other Co", "A & B <Oman> LLC", "شركة الواحة"});
  EXPECT_TRUE(_company_loaded(gateway("A & B <Oman> LLC")));
  // Read from the decoded reply: an Arabic name is found as it is, and one
  // of the same length is not (over UTF-8 both would read "???? ??????").
  EXPECT_TRUE(_company_loaded(gateway("شركة الواحة")));
  EXPECT_FALSE(_company_loaded(gateway("شركة الرحمة")));
  EXPECT_FALSE(_company_loaded(gateway("A &amp; B <Oman> LLC")));
  EXPECT_FALSE(_company_loaded(gateway("A & B <Oman> LLC ")));  // compared unchanged
  EXPECT_FALSE(_company_loaded(gateway("Other")));
  auto requests = sim.requests_of(RequestKind::OpenCompanies);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].body, tally_connector::OPEN_COMPANIES_ENVELOPE);
}

TEST_F(CompanyCheckTest, AnyFailureMeansNotLoaded) {
  sim.set_open_companies({"Qalvo Oman SPC"});
  ASSERT_TRUE(_company_loaded(gateway("Qalvo Oman SPC")));
  for (Fault fault : {Fault{Fault::Type::ErrorStatus, 0, 500}, Fault{Fault::Type::CloseConnection},
                      Fault{Fault::Type::Delay, 3}}) {
    sim.set_fault(RequestKind::OpenCompanies, fault);
    EXPECT_FALSE(_company_loaded(gateway("Qalvo Oman SPC")));
  }
  sim.stop();
  EXPECT_FALSE(_company_loaded(gateway("Qalvo Oman SPC")));
}

}  // namespace
}  // namespace tally_agent
