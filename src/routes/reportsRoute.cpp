#include "routes/reportsRoute.h"

#include "controllers/reportController.h"

namespace todo {

void SetupReportRoutes(web::App& app) {
  app.Post("/api/report/generate-excel", web::Blocking(GenerateExcelHandler));
  app.Post("/api/report/generate-pdf", web::Blocking(GeneratePDFHandler));
}

}  // namespace todo
