import { PageBody } from "../PageHeading";

export default function Page() {
  return <PageBody title="AI Models" />;
}
