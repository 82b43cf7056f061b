#include "tally_agent/page_words.h"

#include "tally_agent/history_words.h"

#include <iterator>

namespace tally_agent {

namespace {

const PageWords ENGLISH = {
    "en",
    "ltr",
    "This page refreshes itself every 10 seconds.",
    "TallyPrime is busy (reading the voucher register)",
    "Needs attention:",
    "TallyPrime company",
    "Tally gateway",
    "Qalvo platform",
    "API key",
    "stored",
    "NOT SET",
    "Checks every",
    "{} seconds",
    "Invoice numbers sent",
    "Send automatically",
    "yes",
    "no",
    "Sent this session",
    "Held back",
    "Invoices tracked",
    "Last checked",
    "not yet",
    "Settings file",
    "environment + defaults",
    "Needs your attention",
    "<tr><th>Invoice</th><th>State</th><th>What to correct</th><th>Where</th></tr>\n",
    "Nothing is held back.",
    "&hellip; and {} more, the oldest first above.",
    "since {}",
    "tried again automatically",
    "waits for you",
    "nothing to correct",
    "in TallyPrime",
    "{} tab",
    "Send again",
    "Send",
    "Dismiss",
    "Send {} again? The platform\\'s transaction list does not show it.",
    "Send {} to the platform now?",
    "Not sent: {}",
    "Sent.",
    "Dismiss this notice? It is not shown again.",
    "Not dismissed: {}",
    "Recent activity",
    "<tr><th>Invoice</th><th>Result</th><th>Detail</th></tr>\n",
    "Nothing yet this session.",
    {"Sent", "Waiting for you", "Waiting for its date", "Not sent - needs correcting",
     "Not sent - refused by the platform", "Not sent - API key refused",
     "Not sent yet - tried again automatically", "Unsure - the platform may have it",
     "Not sent - duplicate number", "Changed after sending", "Cancelled after sending",
     "Deleted after sending", "Recorded, not sent", "Connector problem"},
    R"(<div class="card">
<h2>Stop the connector</h2>
<p>Nothing is sent to Qalvo while it is stopped. Invoices stay in TallyPrime and are picked up when it starts again &mdash; nothing is lost.</p>
<form method="post" action="/shutdown" onsubmit="if(!confirm('Stop the connector? Nothing is sent to Qalvo until it is started again.'))return false;this.querySelector('button').disabled=true"><button type="submit">Stop connector</button></form>
<p class="hint">To start it again, open <strong>Qalvo Tally Connector</strong> from the Start Menu or the taskbar. Clicking it while the connector is running opens its status window.</p>
</div>
<div class="card">
<h2>Other things you can do</h2>
<table>
<tr><th>View Log</th><td><code>)",
    "</code> &mdash; also on the Start Menu. This is where the reason a voucher was held back is "
    "recorded.</td></tr>\n",
    "Edit Settings",
    "not in use",
    "<tr><th>Uninstall</th><td><strong>Start Menu &rsaquo; Qalvo &rsaquo; Uninstall</strong>. It stops the "
    "connector first, and keeps your settings and the record of what has already been sent.</td></tr>\n",
    "History",
    "Day",
    "Result",
    "Search",
    "Invoice number or customer",
    "Show",
    "Download CSV",
    "Print",
    "All results",
    "The page does not refresh itself while you look through the history. <a href=\"/\">Back to the live "
    "page</a>",
    {"Date and time", "Invoice", "Type", "Customer", "Amount (OMR)", "VAT (OMR)", "Result", "Transaction",
     "What to do"},
    "No decisions kept for this choice.",
    "Newest",
    "Older &rsaquo;",
    R"(<!DOCTYPE html>
<meta charset="utf-8">
<title>Connector stopped</title>
<style>
body{font:14px/1.6 "Segoe UI",system-ui,sans-serif;max-width:560px;margin:60px auto;padding:0 20px;color:#1f2937}
h1{font-size:18px}
</style>
<h1>The connector has stopped.</h1>
<p>Nothing will be sent to Qalvo until it is started again. Invoices stay in TallyPrime and are picked up next time &mdash; nothing is lost.</p>
<p>To start it again, open <strong>Qalvo Tally Connector</strong> from the Start Menu or the taskbar.</p>
)",
    nullptr,  // the clock's own
};

constexpr const char* ARABIC_MONTHS[12] = {"يناير", "فبراير", "مارس",   "أبريل",  "مايو",   "يونيو",
                                           "يوليو", "أغسطس",  "سبتمبر", "أكتوبر", "نوفمبر", "ديسمبر"};

const PageWords ARABIC = {
    "ar",
    "rtl",
    "تُحدِّث هذه الصفحة نفسها كل 10 ثوانٍ.",
    "TallyPrime مشغول (يقرأ سجل القسائم)",
    "يحتاج إلى انتباه:",
    "الشركة في TallyPrime",
    "بوابة Tally",
    "منصة Qalvo",
    "مفتاح الواجهة (API)",
    "محفوظ",
    "غير مضبوط",
    "يفحص كل",
    "{} ثانية",
    "أرقام الفواتير المرسلة",
    "الإرسال التلقائي",
    "نعم",
    "لا",
    "أُرسل في هذه الجلسة",
    "معلّقة",
    "الفواتير المتابَعة",
    "آخر فحص",
    "ليس بعد",
    "ملف الإعدادات",
    "متغيرات البيئة + القيم الافتراضية",
    "يحتاج إلى انتباهك",
    "<tr><th>الفاتورة</th><th>الحالة</th><th>ما يجب تصحيحه</th><th>المكان</th></tr>\n",
    "لا شيء معلّق.",
    "&hellip; و{} غيرها، الأقدم أولًا في الأعلى.",
    "منذ {}",
    "تُعاد المحاولة تلقائيًا",
    "بانتظارك",
    "لا شيء للتصحيح",
    "في TallyPrime",
    "تبويب {}",
    "إعادة الإرسال",
    "إرسال",
    "تجاهل",
    "إعادة إرسال {}؟ لا تظهر في قائمة معاملات المنصة.",
    "إرسال {} إلى المنصة الآن؟",
    "لم تُرسل: {}",
    "أُرسلت.",
    "تجاهل هذا التنبيه؟ لن يظهر مرة أخرى.",
    "لم يُتجاهل: {}",
    "النشاط الأخير",
    "<tr><th>الفاتورة</th><th>النتيجة</th><th>التفاصيل</th></tr>\n",
    "لا شيء بعد في هذه الجلسة.",
    {"أُرسلت", "بانتظارك", "بانتظار تاريخها", "لم تُرسل - تحتاج إلى تصحيح", "لم تُرسل - رفضتها المنصة",
     "لم تُرسل - رُفض مفتاح API", "لم تُرسل بعد - تُعاد المحاولة تلقائيًا", "غير مؤكد - قد تكون لدى المنصة",
     "لم تُرسل - رقم مكرر", "عُدّلت بعد الإرسال", "أُلغيت بعد الإرسال", "حُذفت بعد الإرسال", "سُجّلت، لم تُرسل",
     "مشكلة في الموصل"},
    R"(<div class="card">
<h2>إيقاف الموصل</h2>
<p>لا يُرسل شيء إلى Qalvo ما دام متوقفًا. تبقى الفواتير في TallyPrime وتُلتقط عند تشغيله مرة أخرى &mdash; لا يضيع شيء.</p>
<form method="post" action="/shutdown" onsubmit="if(!confirm('إيقاف الموصل؟ لن يُرسل شيء إلى Qalvo حتى يُشغَّل مرة أخرى.'))return false;this.querySelector('button').disabled=true"><button type="submit">إيقاف الموصل</button></form>
<p class="hint">لتشغيله مرة أخرى، افتح <strong dir="ltr">Qalvo Tally Connector</strong> من قائمة ابدأ أو من شريط المهام. النقر عليه والموصل يعمل يفتح نافذة الحالة.</p>
</div>
<div class="card">
<h2>أمور أخرى يمكنك القيام بها</h2>
<table>
<tr><th>عرض سجل التشغيل</th><td><code dir="ltr">)",
    "</code> &mdash; موجود أيضًا في قائمة ابدأ. فيه يُسجَّل سبب تعليق أي قسيمة.</td></tr>\n",
    "تعديل الإعدادات",
    "غير مستخدم",
    "<tr><th>إلغاء التثبيت</th><td><strong>قائمة ابدأ &lsaquo; Qalvo &lsaquo; Uninstall</strong>. يوقف "
    "الموصل "
    "أولًا، ويحتفظ بإعداداتك وبسجل ما أُرسل من قبل.</td></tr>\n",
    "السجل",
    "اليوم",
    "النتيجة",
    "بحث",
    "رقم الفاتورة أو العميل",
    "عرض",
    "تنزيل CSV",
    "طباعة",
    "كل النتائج",
    "لا تُحدِّث الصفحة نفسها وأنت تتصفح السجل. <a href=\"/\">العودة إلى الصفحة الحية</a>",
    {"التاريخ والوقت", "الفاتورة", "النوع", "العميل", "المبلغ (ر.ع.)", "الضريبة (ر.ع.)", "النتيجة",
     "المعاملة", "الإجراء المطلوب"},
    "لا توجد قرارات محفوظة لهذا الاختيار.",
    "الأحدث",
    "الأقدم &lsaquo;",
    R"(<!DOCTYPE html>
<html lang="ar" dir="rtl">
<meta charset="utf-8">
<title>توقف الموصل</title>
<style>
body{font:14px/1.6 "Segoe UI",system-ui,sans-serif;max-width:560px;margin:60px auto;padding:0 20px;color:#1f2937}
h1{font-size:18px}
</style>
<h1>توقف الموصل.</h1>
<p>لن يُرسل شيء إلى Qalvo حتى يُشغَّل مرة أخرى. تبقى الفواتير في TallyPrime وتُلتقط في المرة القادمة &mdash; لا يضيع شيء.</p>
<p>لتشغيله مرة أخرى، افتح <strong dir="ltr">Qalvo Tally Connector</strong> من قائمة ابدأ أو من شريط المهام.</p>
</html>
)",
    ARABIC_MONTHS,
};

}  // namespace

const PageWords& page_words(std::string_view language) {
  return language == "ar" ? ARABIC : ENGLISH;
}

std::string result_words(std::string_view code, std::string_view language) {
  const std::vector<HistoryResult>& all = history_results();
  const PageWords& words = page_words(language);
  for (std::size_t i = 0; i < all.size() && i < std::size(words.results); ++i)
    if (code == all[i].code) return words.results[i];
  return {};
}

std::string shown_result(std::string_view english_words, std::string_view language) {
  for (const HistoryResult& result : history_results())
    if (english_words == result.words) return result_words(result.code, language);
  return std::string(english_words);
}

std::string with_value(std::string_view text, std::string_view value) {
  std::string out(text);
  const std::size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace tally_agent
