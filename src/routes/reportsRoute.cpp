/*
 * Binds both report POST paths to blocking handlers run as report work, with no token guard in
 * front.
 */
#include "routes/reportsRoute.h"

#include "controllers/reportController.h"

namespace todo {

void SetupReportRoutes(web::App& app) {
  using web::Work;
  app.Post("/api/report/generate-excel", web::Blocking(GenerateExcelHandler, Work::kReport));
  app.Post("/api/report/generate-pdf", web::Blocking(GeneratePDFHandler, Work::kReport));
}

}  // namespace todo
