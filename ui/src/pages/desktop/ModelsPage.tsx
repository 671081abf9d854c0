import { ModelLibrary } from "@/models/ModelLibrary";

export default function Page() {
  return <ModelLibrary />;
}
