// Checks answers of the API against the schemas its OpenAPI document names for them.
// Usage: node validate_bodies.mjs <test tools folder> <openapi.json> <answers.json>
// answers.json: [{"method": "get", "path": "/api/sessions/{id}", "status": "200", "body": {...}}, ...]
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const [tools, docFile, answersFile] = process.argv.slice(2);
const require = createRequire(join(tools, "package.json"));
const Ajv2020 = require("ajv/dist/2020").default;

const doc = JSON.parse(readFileSync(docFile, "utf8"));
const answers = JSON.parse(readFileSync(answersFile, "utf8"));

const ajv = new Ajv2020({ allErrors: true, strict: true });
const int64 = (n) => Number.isInteger(n);
ajv.addFormat("int64", { type: "number", validate: int64 });
ajv.addFormat("int32", { type: "number", validate: (n) => Number.isInteger(n) && n >= -(2 ** 31) && n < 2 ** 31 });
ajv.addFormat("double", { type: "number", validate: () => true });
ajv.addKeyword("components");
const root = "https://document.invalid/openapi.json";
ajv.addSchema({ $id: root, components: doc.components });

let failed = 0;
for (const a of answers) {
  const what = `${a.method.toUpperCase()} ${a.path} ${a.status}`;
  const media = doc.paths?.[a.path]?.[a.method]?.responses?.[a.status]?.content?.["application/json"];
  if (!media) {
    console.log(`${what}: not documented`);
    failed++;
    continue;
  }
  const validate = ajv.getSchema(root + media.schema.$ref);
  if (!validate(a.body)) {
    console.log(`${what}: ${ajv.errorsText(validate.errors)} in ${JSON.stringify(a.body)}`);
    failed++;
  }
}
console.log(`${answers.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
